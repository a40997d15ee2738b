// Classes, the window tree, window longs, geometry, invalidation and painting.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "gdi_internal.h"
#include "wm_internal.h"

namespace win {

namespace {

// The single layer state. It is null before Initialize and after Shutdown, and S() dereferences it
// without a check.
std::unique_ptr<State> g_state;

// Class names are folded byte by byte with tolower, so "Button" and "BUTTON" find the same class;
// a null name becomes the empty key.
std::string Lower(const char* s)
{
    std::string r = s ? s : "";
    for (auto& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// The window rectangle moved to the origin: window coordinates, non-client parts included.
RECT SizeRect(const Window& w)
{
    return {0, 0, w.rect.right - w.rect.left, w.rect.bottom - w.rect.top};
}

// Negative sizes are clamped to 0. With old given, its pixels are copied into the top-left corner
// with SOURCE so they replace rather than blend. The caller still owns old and destroys it after
// this returns, which SetWindowPos does.
cairo_surface_t* MakeSurface(int cx, int cy, cairo_surface_t* old)
{
    auto* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(cx, 0), std::max(cy, 0));
    if (old) {
        auto* cr = cairo_create(s);
        cairo_set_source_surface(cr, old, 0, 0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    return s;
}

// Walks up to the top level, shifting r at each step by the child's position plus the parent's
// client offset. A child at (10,20) in a parent whose client starts at (2,2) moves r by (12,22).
// If an ancestor is missing, nothing is presented.
void PresentWindow(Window& w, RECT r)
{
    // `r` in window coordinates; hand the top level's rectangle to the back end.
    const Window* t = &w;
    while (t->parent) {
        const Window* p = Find(t->parent);
        if (!p) return;
        OffsetRect(&r, t->rect.left + p->client.left, t->rect.top + p->client.top);
        t = p;
    }
    g_state->backend->Present(t->hwnd, r);
}

// WM_DESTROY goes to a window before its children. The window is looked up again after the send
// because its handler may have removed it, and the child list is copied because handlers may
// change it.
void SendDestroyTree(HWND h)
{
    SendNow(h, WM_DESTROY, 0, 0);
    Window* w = Find(h);
    if (!w) return;
    auto kids = w->children;
    for (HWND c : kids)
        SendDestroyTree(c);
}

// keep holds a reference, so the Window outlives its map entry until this function returns. The
// live set is changed under queueMutex because IsWindow reads it from other threads.
void RemoveWindow(HWND h)
{
    auto& st = S();
    auto it = st.windows.find(h.id);
    if (it == st.windows.end()) return;
    auto keep = it->second;
    if (keep->parent) {
        if (Window* p = Find(keep->parent)) std::erase(p->children, h);
    } else {
        std::erase(st.topLevels, h);
        st.backend->TopLevelDestroyed(h);
    }
    KillWindowTimers(h);
    ForgetWindowInput(h);
    ForgetShellState(h);
    st.windows.erase(it);
    std::lock_guard lock(st.queueMutex);
    st.live.erase(h.id);
}

// Children first, each removed right after its own WM_NCDESTROY, so a parent's handler runs with
// its children already gone.
void SendNcDestroyTree(HWND h)
{
    Window* w = Find(h);
    if (!w) return;
    auto kids = w->children;
    for (HWND c : kids)
        SendNcDestroyTree(c);
    SendNow(h, WM_NCDESTROY, 0, 0);
    RemoveWindow(h);
}

// Marks the whole subtree before any message goes out. DestroyWindow calls made from handlers
// inside the tree then return false instead of starting a second teardown.
void MarkDestroying(Window& w)
{
    w.destroying = true;
    for (HWND c : w.children)
        if (Window* k = Find(c)) MarkDestroying(*k);
}

// True when root is h itself or one of its ancestors; a null or unknown h gives false.
bool InTree(HWND root, HWND h)
{
    for (Window* w = Find(h); w; w = Find(w->parent))
        if (w->hwnd == root) return true;
    return false;
}

}  // namespace

// The Window owns its surface and update region and frees them when the last shared_ptr to it
// goes: the map entry, a FindShared holder or RemoveWindow's keep.
Window::~Window()
{
    if (surface) cairo_surface_destroy(surface);
    if (update) cairo_region_destroy(update);
}

State& S()
{
    return *g_state;
}
bool IsInitialized()
{
    return g_state != nullptr;
}
Backend& GetBackend()
{
    return *g_state->backend;
}
// False before Initialize and on every other thread; IsWindow uses this to choose between the map
// and the locked live set.
bool OnOwnerThread()
{
    return g_state && std::this_thread::get_id() == g_state->owner;
}

// Reads the map without a lock. The pointer dangles once the window is removed, which is why
// callers look it up again after every SendNow.
Window* Find(HWND hwnd)
{
    if (!hwnd || !g_state) return nullptr;
    auto it = g_state->windows.find(hwnd.id);
    return it == g_state->windows.end() ? nullptr : it->second.get();
}

// Same lookup, but the shared_ptr keeps the Window alive across calls that may destroy it.
std::shared_ptr<Window> FindShared(HWND hwnd)
{
    if (!hwnd || !g_state) return nullptr;
    auto it = g_state->windows.find(hwnd.id);
    return it == g_state->windows.end() ? nullptr : it->second;
}

void Initialize(std::unique_ptr<Backend> backend)
{
    // A second Initialize first tears the earlier state down, windows included; the calling thread
    // then becomes the owner thread.
    if (g_state) Shutdown();
    g_state = std::make_unique<State>();
    g_state->backend = std::move(backend);
    g_state->owner = std::this_thread::get_id();
    g_state->context = g_main_context_default();
    InitSystemValues();
    RegisterControlClasses();
}

void Shutdown()
{
    if (!g_state) return;
    // Copied because DestroyWindow edits the list. Owned top levels go with their owner, so later
    // entries may already be gone; DestroyWindow then just answers false.
    auto tops = g_state->topLevels;
    for (HWND h : tops)
        DestroyWindow(h);
    {
        // Threads still waiting on a send get 0.
        std::lock_guard lock(g_state->queueMutex);
        for (auto& rec : g_state->sent)
            rec->done = true;
        g_state->sent.clear();
    }
    g_state->sentDone.notify_all();
    FreeSystemValues();
    g_state.reset();
}

void SetErrorSink(std::function<void(const std::string&)> sink)
{
    if (g_state) g_state->errorSink = std::move(sink);
}

// With no sink, or a sink that throws, the text goes to stderr instead, so an exception in the
// sink never escapes.
void ReportError(const std::string& text)
{
    if (g_state && g_state->errorSink) {
        try {
            g_state->errorSink(text);
            return;
        } catch (...) {
        }
    }
    std::cerr << "ui: " << text << std::endl;
}

// ---- classes ----

ATOM RegisterClass(const WNDCLASS& wc)
{
    // Answers 0 for a missing or empty name, a missing procedure, negative extra bytes, or a name
    // already registered in any letter case.
    if (!wc.lpszClassName || !*wc.lpszClassName || !wc.lpfnWndProc || wc.cbWndExtra < 0) return 0;
    auto key = Lower(wc.lpszClassName);
    auto& st = S();
    if (st.classes.count(key)) return 0;
    auto rec = std::make_shared<ClassRecord>();
    rec->name = wc.lpszClassName;
    rec->wc = wc;
    // Repointed at the record's own copy, so the caller's string may go away after registration.
    rec->wc.lpszClassName = rec->name.c_str();
    st.classes[key] = rec;
    // The atom is 0xC000 plus the class count after insertion: 0xC001 for the first class.
    return static_cast<ATOM>(0xC000 + st.classes.size());
}

bool UnregisterClass(const char* name)
{
    auto key = Lower(name);
    auto& st = S();
    auto it = st.classes.find(key);
    if (it == st.classes.end()) return false;
    // A class still used by any window stays registered, and the call answers false.
    for (auto& [id, w] : st.windows)
        if (w->cls == it->second) return false;
    st.classes.erase(it);
    return true;
}

bool GetClassInfo(const char* name, WNDCLASS* out)
{
    auto it = S().classes.find(Lower(name));
    if (it == S().classes.end()) return false;
    // out may be null to test only whether the class exists.
    if (out) *out = it->second->wc;
    return true;
}

std::string GetClassName(HWND hwnd)
{
    Window* w = Find(hwnd);
    return w ? w->cls->name : std::string();
}

// ---- create / destroy ----

HWND CreateWindowEx(DWORD exStyle, const char* className, const char* text, DWORD style, int x, int y, int cx, int cy,
                    HWND parent, UINT_PTR id, void* createParams)
{
    auto& st = S();
    auto it = st.classes.find(Lower(className));
    if (it == st.classes.end()) {
        ReportError(fmt::format("CreateWindowEx: no class \"{}\"", className ? className : ""));
        return nullptr;
    }
    // A child needs a live parent. For a top level, parent becomes the owner only when it names a
    // live window; otherwise it is ignored.
    const bool child = style & WS_CHILD;
    if (child && !Find(parent)) return nullptr;
    auto w = std::make_shared<Window>();
    // Ids only grow, so a destroyed window's handle never matches a newer window.
    w->hwnd = HWND(++st.nextId);
    w->cls = it->second;
    w->proc = w->cls->wc.lpfnWndProc;
    w->style = style;
    w->exStyle = exStyle;
    if (child)
        w->parent = parent;
    else
        w->owner = Find(parent) ? parent : nullptr;
    w->rect = {x, y, x + std::max(cx, 0), y + std::max(cy, 0)};
    w->extra.assign(static_cast<size_t>(w->cls->wc.cbWndExtra), 0);
    // Top levels get id 0 whatever id was passed; CREATESTRUCT still carries the argument.
    w->id = child ? static_cast<LONG_PTR>(id) : 0;
    w->surface = MakeSurface(cx, cy, nullptr);
    w->update = cairo_region_create();
    const HWND h = w->hwnd;
    // Entered in the map and the live set before any message, so the procedure can use its handle
    // during WM_NCCREATE.
    st.windows[h.id] = w;
    {
        std::lock_guard lock(st.queueMutex);
        st.live.insert(h.id);
    }
    if (child)
        Find(parent)->children.push_back(h);
    else {
        // New top levels go to the front, the top of the z-order.
        st.topLevels.insert(st.topLevels.begin(), h);
        st.backend->TopLevelCreated(h);
    }
    // created is still false here, so Relayout only computes the client rectangle: no WM_SIZE and
    // no drawing.
    Relayout(*w, false);

    CREATESTRUCT cs;
    cs.lpCreateParams = createParams;
    cs.id = id;
    cs.hwndParent = parent;
    cs.x = x, cs.y = y, cs.cx = cx, cs.cy = cy;
    cs.style = static_cast<LONG>(style);
    cs.lpszName = text;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    // A zero answer aborts creation. The tree then gets WM_NCDESTROY and removal only, without
    // WM_DESTROY, and null is returned.
    if (!SendNow(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        if (Find(h)) {
            MarkDestroying(*Find(h));
            SendNcDestroyTree(h);
        }
        return nullptr;
    }
    if (!Find(h)) return nullptr;
    // -1 from WM_CREATE tears the window down through DestroyWindow, so it does get WM_DESTROY.
    if (SendNow(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    Window* ww = Find(h);
    if (!ww || ww->destroying) return nullptr;
    // From here on, Relayout draws and sends WM_SIZE for this window.
    ww->created = true;
    RECT c = ClientInWindow(*ww);
    SendNow(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right - c.left, c.bottom - c.top));
    if (!(ww = Find(h))) return nullptr;
    // WM_MOVE carries the client origin in the parent's coordinates: a rect left of 100 with a
    // 2-pixel edge gives 102.
    POINT co{ww->rect.left + c.left, ww->rect.top + c.top};
    SendNow(h, WM_MOVE, 0, MAKELPARAM(co.x, co.y));
    if (!(ww = Find(h))) return nullptr;
    DrawNonClient(*ww);
    // The whole client area is invalid with erase set, so the first WM_PAINT covers everything.
    InvalidateRect(h, nullptr, true);
    if (!child) st.backend->TopLevelChanged(h);  // made visible, titled
    return h;
}

bool DestroyWindow(HWND hwnd)
{
    auto& st = S();
    Window* w = Find(hwnd);
    // Unknown windows and windows already being destroyed answer false, so calls repeated from
    // destroy handlers do nothing.
    if (!w || w->destroying) return false;
    // Windows it owns go first.
    auto tops = st.topLevels;
    // Owned top levels go first, each through this function, so their own owned windows go before
    // them.
    for (HWND t : tops)
        if (Window* o = Find(t); o && o->owner == hwnd) DestroyWindow(t);
    // Checked again because an owned window's handler may have destroyed this one.
    if (!(w = Find(hwnd)) || w->destroying) return false;
    MarkDestroying(*w);
    // Capture, scroll-bar tracking and focus inside the tree are dropped before any WM_DESTROY.
    // Focus is cleared before WM_KILLFOCUS is sent, so that handler sees GetFocus answer null.
    if (st.capture && InTree(hwnd, st.capture)) ReleaseCapture();
    if (st.scroll.active && InTree(hwnd, st.scroll.hwnd)) {
        KillInternalTimer(st.scroll.timer);
        st.scroll = {};
    }
    if (st.focus && InTree(hwnd, st.focus)) {
        HWND f = st.focus;
        st.focus = nullptr;
        SendNow(f, WM_KILLFOCUS, 0, 0);
    }
    // Kept now because w is freed during the teardown below.
    const HWND parent = w->parent;
    const RECT r = w->rect;
    const bool visible = w->style & WS_VISIBLE;
    // Every WM_DESTROY (top down) comes before every WM_NCDESTROY (bottom up, with removal).
    SendDestroyTree(hwnd);
    SendNcDestroyTree(hwnd);
    if (parent && visible && Find(parent)) {
        // The parent's pixels never held the child; only presentation changes.
        if (Window* p = Find(parent)) {
            RECT pr = r;
            OffsetRect(&pr, p->client.left, p->client.top);
            PresentWindow(*p, pr);
        }
    }
    // Cleared only when the destroyed window itself was active.
    if (st.active == hwnd) st.active = nullptr;
    return true;
}

bool IsWindow(HWND hwnd)
{
    if (!g_state || !hwnd) return false;
    // Off the owner thread the map may change under the caller, so only the lock-guarded live set
    // is read there.
    if (OnOwnerThread()) return Find(hwnd) != nullptr;
    std::lock_guard lock(g_state->queueMutex);
    return g_state->live.count(hwnd.id) != 0;
}

// ---- longs and tree ----

LONG_PTR GetWindowLongPtr(HWND hwnd, int index)
{
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HWNDPARENT:
        // For a top level this is the owner.
        return ToLParam(w->parent ? w->parent : w->owner);
    case GWLP_ID:
        return w->id;
    case GWL_STYLE:
        return w->style;
    case GWL_EXSTYLE:
        return w->exStyle;
    case GWLP_USERDATA:
        return w->userData;
    default:
        break;
    }
    // Other non-negative indexes read cbWndExtra bytes, and all 8 must fit: with cbWndExtra 16,
    // index 8 works and index 9 answers 0. memcpy allows unaligned indexes.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) return 0;
    LONG_PTR v;
    std::memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
}

LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value)
{
    Window* w = Find(hwnd);
    if (!w) return 0;
    // Read first so every case can answer the previous value. For GWLP_WNDPROC, a zero value keeps
    // the current procedure.
    LONG_PTR old = GetWindowLongPtr(hwnd, index);
    switch (index) {
    case GWLP_WNDPROC:
        if (value) w->proc = reinterpret_cast<WNDPROC>(value);
        return old;
    case GWLP_HWNDPARENT:
        // Only top levels have owners, so for a child nothing changes; an unknown handle clears
        // the owner.
        if (!w->parent) {
            w->owner = Find(HwndFrom(value)) ? HwndFrom(value) : nullptr;
            S().backend->TopLevelChanged(hwnd);
        }
        return old;
    case GWLP_ID:
        w->id = value;
        return old;
    case GWLP_USERDATA:
        w->userData = value;
        return old;
    case GWL_STYLE:
    case GWL_EXSTYLE: {
        // A WM_STYLECHANGING handler may edit ss.styleNew, and whatever it leaves is stored.
        // Relayout then recomputes the client area for changed borders or scroll bars, sending
        // WM_SIZE when its size changed.
        STYLESTRUCT ss{static_cast<DWORD>(old), static_cast<DWORD>(value)};
        SendNow(hwnd, WM_STYLECHANGING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
        if (!(w = Find(hwnd))) return 0;
        if (index == GWL_STYLE)
            w->style = ss.styleNew;
        else
            w->exStyle = ss.styleNew;
        SendNow(hwnd, WM_STYLECHANGED, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&ss));
        if ((w = Find(hwnd))) {
            Relayout(*w, true);
            if ((w = Find(hwnd))) DrawNonClient(*w);
            if ((w = Find(hwnd)) && !w->parent) S().backend->TopLevelChanged(hwnd);
        }
        return old;
    }
    default:
        break;
    }
    // Same bounds as reading: writes that don't fit are dropped and answer 0.
    if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > w->extra.size()) return 0;
    std::memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
}

HWND GetParent(HWND hwnd)
{
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    return w->parent ? w->parent : w->owner;
}

HWND GetWindow(HWND hwnd, UINT cmd)
{
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (cmd == GW_OWNER) return w->owner;
    // Siblings are the parent's child list or, for a top level, the top-level list; in both the
    // front is the top of the z-order.
    const auto& list = w->parent ? Find(w->parent)->children : S().topLevels;
    auto it = std::find(list.begin(), list.end(), hwnd);
    if (cmd == GW_HWNDNEXT) return (it == list.end() || it + 1 == list.end()) ? nullptr : *(it + 1);
    if (cmd == GW_HWNDPREV) return (it == list.begin() || it == list.end()) ? nullptr : *(it - 1);
    return nullptr;
}

HWND GetAncestorTop(HWND hwnd)
{
    Window* w = Find(hwnd);
    while (w && w->parent)
        w = Find(w->parent);
    return w ? w->hwnd : nullptr;
}

HWND GetDlgItem(HWND parent, int id)
{
    Window* w = Find(parent);
    if (!w) return nullptr;
    // Only direct children are searched, and the first with a matching id wins.
    for (HWND c : w->children)
        if (Find(c)->id == id) return c;
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd)
{
    Window* w = Find(hwnd);
    return w ? static_cast<int>(w->id) : 0;
}

bool IsChild(HWND parent, HWND hwnd)
{
    // A window is not its own child, but any descendant counts, not only direct children.
    return parent != hwnd && Find(hwnd) && InTree(parent, hwnd);
}

// ---- show, enable, text ----

bool IsVisibleChain(const Window& w)
{
    // Visible only when the window and every ancestor carry WS_VISIBLE.
    for (const Window* p = &w; p; p = Find(p->parent))
        if (!(p->style & WS_VISIBLE)) return false;
    return true;
}

bool IsEnabledChain(const Window& w)
{
    // Unlike IsWindowEnabled, this also fails when any ancestor is disabled.
    for (const Window* p = &w; p; p = Find(p->parent))
        if (p->style & WS_DISABLED) return false;
    return true;
}

bool ShowWindow(HWND hwnd, int cmd)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    const bool was = w->style & WS_VISIBLE;
    const bool show = cmd != SW_HIDE;
    // The iconic flag is kept apart from visibility: SW_MINIMIZE sets it on a visible window, and
    // only SW_SHOWNORMAL and SW_RESTORE clear it.
    if (cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED)
        w->iconic = true;
    else if (cmd == SW_SHOWNORMAL || cmd == SW_RESTORE)
        w->iconic = false;
    if (show != was) {
        // Sent before the style changes, so the handler still sees the old state.
        SendNow(hwnd, WM_SHOWWINDOW, show ? 1 : 0, 0);
        if (!(w = Find(hwnd))) return was;
        if (show)
            w->style |= WS_VISIBLE;
        else
            w->style &= ~WS_VISIBLE;
        if (show) {
            DrawNonClient(*w);
            InvalidateRect(hwnd, nullptr, true);
        } else if (S().focus && InTree(hwnd, S().focus)) {
            SetFocus(nullptr);
        }
    }
    // Presentation is refreshed even when visibility did not change, such as after a minimize of a
    // visible window.
    if ((w = Find(hwnd))) {
        if (!w->parent)
            S().backend->TopLevelChanged(hwnd);
        else if (Window* p = Find(w->parent)) {
            RECT pr = w->rect;
            OffsetRect(&pr, p->client.left, p->client.top);
            PresentWindow(*p, pr);
        }
    }
    return was;
}

bool IsWindowVisible(HWND hwnd)
{
    Window* w = Find(hwnd);
    return w && IsVisibleChain(*w);
}

bool IsIconic(HWND hwnd)
{
    Window* w = Find(hwnd);
    return w && w->iconic;
}

bool EnableWindow(HWND hwnd, bool enable)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    const bool wasDisabled = w->style & WS_DISABLED;
    // Already in the requested state: nothing is sent.
    if (wasDisabled == !enable) return wasDisabled;
    if (enable)
        w->style &= ~WS_DISABLED;
    else {
        w->style |= WS_DISABLED;
        // Disabling also drops focus and capture held anywhere inside the tree.
        if (S().focus && InTree(hwnd, S().focus)) SetFocus(nullptr);
        if (S().capture && InTree(hwnd, S().capture)) ReleaseCapture();
    }
    SendNow(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    return wasDisabled;
}

bool IsWindowEnabled(HWND hwnd)
{
    Window* w = Find(hwnd);
    return w && !(w->style & WS_DISABLED);
}

bool SetWindowText(HWND hwnd, const std::string& text)
{
    if (!Find(hwnd)) return false;
    // Goes through the procedure, so a class can keep its text its own way; DefWindowProc stores
    // it in the window.
    return SendNow(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0;
}

int GetWindowTextLength(HWND hwnd)
{
    if (!Find(hwnd)) return 0;
    return static_cast<int>(SendNow(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

std::string GetWindowText(HWND hwnd)
{
    int n = GetWindowTextLength(hwnd);
    if (n <= 0) return {};
    // One extra byte for the terminating zero that WM_GETTEXT writes. The answer is clamped to
    // 0..n, so a procedure reporting more cannot grow the string past its buffer.
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    auto got = SendNow(hwnd, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
    buf.resize(static_cast<size_t>(std::clamp<LRESULT>(got, 0, n)));
    return buf;
}

// ---- geometry ----

RECT ClientInWindow(const Window& w)
{
    // The client rectangle in window coordinates, set by Relayout.
    return w.client;
}

POINT WindowOrigin(const Window& w)
{
    // Adds each ancestor's position and client offset. A child at (5,5) in a top level at (100,50)
    // whose client starts at (1,1) ends at (106,56) on screen.
    POINT o{w.rect.left, w.rect.top};
    for (const Window* c = &w; c->parent;) {
        const Window* p = Find(c->parent);
        if (!p) break;
        o.x += p->rect.left + p->client.left;
        o.y += p->rect.top + p->client.top;
        c = p;
    }
    return o;
}

void Relayout(Window& w, bool sendSize)
{
    const RECT old = w.client;
    // For a 100x50 window with WS_EX_CLIENTEDGE and WS_BORDER, edge is 3 and the client is
    // {3,3,97,47}. WS_VSCROLL then takes 17 more from the right, leaving right 80.
    int edge = (w.exStyle & WS_EX_CLIENTEDGE ? GetSystemMetrics(SM_CXEDGE) : 0) + (w.style & WS_BORDER ? 1 : 0);
    RECT r = SizeRect(w);
    InflateRect(&r, -edge, -edge);
    if (w.style & WS_VSCROLL) r.right -= GetSystemMetrics(SM_CXVSCROLL);
    if (w.style & WS_HSCROLL) r.bottom -= GetSystemMetrics(SM_CYHSCROLL);
    // A window smaller than its borders gets an empty client rather than an inverted one.
    r.right = std::max(r.right, r.left);
    r.bottom = std::max(r.bottom, r.top);
    w.client = r;
    if (old == r) return;
    const HWND h = w.hwnd;
    if (w.created) {
        DrawNonClient(w);
        InvalidateRect(h, nullptr, true);
    }
    // WM_SIZE only when the width or height changed, not when only the offset moved.
    if (sendSize && w.created && (old.right - old.left != r.right - r.left || old.bottom - old.top != r.bottom - r.top))
        SendNow(h, WM_SIZE, SIZE_RESTORED, MAKELPARAM(r.right - r.left, r.bottom - r.top));
}

bool SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    auto& st = S();
    if (!(flags & SWP_NOZORDER)) {
        // The window is taken out and put back. HWND_BOTTOM goes to the back; null, HWND_TOP and
        // HWND_TOPMOST go to the front; otherwise it goes right after insertAfter, or to the front
        // when insertAfter is not a sibling.
        auto& list = w->parent ? Find(w->parent)->children : st.topLevels;
        std::erase(list, hwnd);
        if (insertAfter == HWND_BOTTOM)
            list.push_back(hwnd);
        else if (!insertAfter || insertAfter == HWND_TOPMOST)
            list.insert(list.begin(), hwnd);
        else {
            auto it = std::find(list.begin(), list.end(), insertAfter);
            list.insert(it == list.end() ? list.begin() : it + 1, hwnd);
        }
    }
    RECT nr = w->rect;
    // Moving keeps the size, and resizing keeps the top-left corner.
    if (!(flags & SWP_NOMOVE)) OffsetRect(&nr, x - nr.left, y - nr.top);
    if (!(flags & SWP_NOSIZE)) nr.right = nr.left + std::max(cx, 0), nr.bottom = nr.top + std::max(cy, 0);
    const bool moved = nr.left != w->rect.left || nr.top != w->rect.top;
    const bool sized =
        nr.right - nr.left != w->rect.right - w->rect.left || nr.bottom - nr.top != w->rect.bottom - w->rect.top;
    const RECT oldRect = w->rect;
    w->rect = nr;
    if (sized) {
        // Made before the old surface is freed because MakeSurface copies the old pixels into the
        // overlap.
        auto* s = MakeSurface(nr.right - nr.left, nr.bottom - nr.top, w->surface);
        cairo_surface_destroy(w->surface);
        w->surface = s;
        Relayout(*w, false);
        // If a handler destroyed the window, the call still answers true.
        if (!(w = Find(hwnd))) return true;
        DrawNonClient(*w);
        InvalidateRect(hwnd, nullptr, true);
        SendNow(hwnd, WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(w->client.right - w->client.left, w->client.bottom - w->client.top));
        if (!(w = Find(hwnd))) return true;
    }
    if (moved) {
        SendNow(hwnd, WM_MOVE, 0, MAKELPARAM(nr.left + w->client.left, nr.top + w->client.top));
        if (!(w = Find(hwnd))) return true;
    }
    if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOWNA);
    if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
    if (flags & SWP_FRAMECHANGED) {
        if ((w = Find(hwnd))) Relayout(*w, true);
    }
    if ((w = Find(hwnd))) {
        if (!w->parent)
            st.backend->TopLevelChanged(hwnd);
        else if (Window* p = Find(w->parent)) {
            RECT u;
            // The parent presents the old and new areas together so uncovered parts show again;
            // the union is shifted from the parent's client coordinates to its window coordinates.
            UnionRect(&u, &oldRect, &w->rect);
            OffsetRect(&u, p->client.left, p->client.top);
            PresentWindow(*p, u);
        }
    }
    return true;
}

bool MoveWindow(HWND hwnd, int x, int y, int cx, int cy, bool repaint)
{
    // Always moves and sizes and keeps the z-order.
    return SetWindowPos(hwnd, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

bool GetClientRect(HWND hwnd, RECT* out)
{
    Window* w = Find(hwnd);
    if (!w || !out) return false;
    *out = {0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    return true;
}

bool GetWindowRect(HWND hwnd, RECT* out)
{
    Window* w = Find(hwnd);
    if (!w || !out) return false;
    POINT o = WindowOrigin(*w);
    *out = {o.x, o.y, o.x + w->rect.right - w->rect.left, o.y + w->rect.bottom - w->rect.top};
    return true;
}

bool ClientToScreen(HWND hwnd, POINT* pt)
{
    Window* w = Find(hwnd);
    if (!w || !pt) return false;
    POINT o = WindowOrigin(*w);
    pt->x += o.x + w->client.left;
    pt->y += o.y + w->client.top;
    return true;
}

bool ScreenToClient(HWND hwnd, POINT* pt)
{
    Window* w = Find(hwnd);
    if (!w || !pt) return false;
    POINT o = WindowOrigin(*w);
    pt->x -= o.x + w->client.left;
    pt->y -= o.y + w->client.top;
    return true;
}

int MapWindowPoints(HWND from, HWND to, POINT* pts, UINT count)
{
    POINT d{0, 0};
    // A null handle stands for screen coordinates. The answer packs the offset with MAKELPARAM, so
    // each half keeps only 16 bits.
    if (from) ClientToScreen(from, &d);
    POINT e{0, 0};
    if (to) ClientToScreen(to, &e);
    for (UINT i = 0; i < count; ++i)
        pts[i].x += d.x - e.x, pts[i].y += d.y - e.y;
    return MAKELPARAM(d.x - e.x, d.y - e.y);
}

namespace {
HWND DescendAt(Window& w, POINT screen)
{
    // Children are searched only when the point is in the client area, front-most first, skipping
    // hidden and disabled ones. A point over the frame or over no child gives the window itself.
    POINT o = WindowOrigin(w);
    RECT c = w.client;
    OffsetRect(&c, o.x, o.y);
    if (PtInRect(&c, screen)) {
        for (HWND ch : w.children) {
            Window* k = Find(ch);
            if (!k || !(k->style & WS_VISIBLE) || (k->style & WS_DISABLED)) continue;
            RECT r;
            GetWindowRect(ch, &r);
            if (PtInRect(&r, screen)) return DescendAt(*k, screen);
        }
    }
    return w.hwnd;
}
}  // namespace

HWND WindowFromPoint(POINT screen)
{
    // Top levels front to back, skipping hidden and minimized ones; a top level's rect is already
    // in screen coordinates.
    for (HWND t : S().topLevels) {
        Window* w = Find(t);
        if (!w || !(w->style & WS_VISIBLE) || w->iconic) continue;
        if (PtInRect(&w->rect, screen)) return DescendAt(*w, screen);
    }
    return nullptr;
}

HWND ChildWindowFromPoint(HWND parent, POINT client)
{
    // Child rects are relative to the parent's client area, like `client`. Direct children are
    // tested in z-order, hidden ones included, and the parent is the answer when none contains the
    // point.
    Window* w = Find(parent);
    if (!w) return nullptr;
    RECT cr;
    GetClientRect(parent, &cr);
    if (!PtInRect(&cr, client)) return nullptr;
    for (HWND ch : w->children) {
        Window* k = Find(ch);
        if (k && PtInRect(&k->rect, client)) return ch;
    }
    return parent;
}

// ---- invalidation and painting ----

bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    // While WM_SETREDRAW has turned drawing off, invalidation is dropped, not saved for later.
    if (!w->redraw) return true;
    RECT c{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top};
    RECT r = c;
    // Clipped to the client area: {-5,-5,10,10} on a 100x50 client adds {0,0,10,10}. A rectangle
    // wholly outside adds nothing yet still answers true.
    if (rect && !IntersectRect(&r, rect, &c)) return true;
    cairo_rectangle_int_t cr{r.left, r.top, r.right - r.left, r.bottom - r.top};
    cairo_region_union_rectangle(w->update, &cr);
    if (erase) w->erase = true;
    return true;
}

bool ValidateRect(HWND hwnd, const RECT* rect)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    // Null validates everything and cancels the erase. A partial validate cancels it only when
    // nothing is left.
    if (!rect) {
        cairo_region_destroy(w->update);
        w->update = cairo_region_create();
        w->erase = false;
        return true;
    }
    cairo_rectangle_int_t cr{rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top};
    cairo_region_subtract_rectangle(w->update, &cr);
    if (cairo_region_is_empty(w->update)) w->erase = false;
    return true;
}

bool GetUpdateRect(HWND hwnd, RECT* out, bool erase)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    cairo_rectangle_int_t e;
    // Extents in client coordinates; the answer says whether any update is pending.
    cairo_region_get_extents(w->update, &e);
    if (out) *out = {e.x, e.y, e.x + e.width, e.y + e.height};
    return !cairo_region_is_empty(w->update);
}

bool UpdateWindow(HWND hwnd)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    // Sent directly, not queued, and only when the window and its ancestors are visible and
    // something is invalid.
    if (IsVisibleChain(*w) && !cairo_region_is_empty(w->update)) SendNow(hwnd, WM_PAINT, 0, 0);
    return true;
}

bool RedrawWindow(HWND hwnd, const RECT* rect, UINT flags)
{
    Window* w = Find(hwnd);
    if (!w) return false;
    if (flags & RDW_FRAME) DrawNonClient(*w);
    if (flags & RDW_INVALIDATE) InvalidateRect(hwnd, rect, flags & RDW_ERASE);
    if (flags & RDW_VALIDATE) ValidateRect(hwnd, rect);
    // Children get the flags without RDW_UPDATENOW first, so the whole tree is invalidated before
    // any painting starts; then painting goes down the tree, parent first.
    if (flags & RDW_ALLCHILDREN) {
        auto kids = w->children;
        for (HWND c : kids)
            RedrawWindow(c, nullptr, flags & ~RDW_UPDATENOW);
    }
    if (flags & RDW_UPDATENOW) {
        UpdateWindow(hwnd);
        if ((flags & RDW_ALLCHILDREN) && (w = Find(hwnd))) {
            auto kids = w->children;
            for (HWND c : kids)
                RedrawWindow(c, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        }
    }
    return true;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps)
{
    Window* w = Find(hwnd);
    if (!w || !ps) return nullptr;
    cairo_region_t* region = w->update;
    // The region is swapped for an empty one before anything is drawn, so invalidations made
    // during WM_PAINT stay for the next paint.
    w->update = cairo_region_create();
    const bool erase = w->erase;
    w->erase = false;
    HDC hdc = MakeWindowDC(hwnd, {w->client.left, w->client.top}, region);
    ps->hdc = hdc;
    ps->fErase = 0;
    cairo_rectangle_int_t e;
    cairo_region_get_extents(region, &e);
    ps->rcPaint = {e.x, e.y, e.x + e.width, e.y + e.height};
    cairo_region_destroy(region);
    // fErase ends up set when WM_ERASEBKGND answers 0, such as when the class has no brush.
    if (erase) ps->fErase = SendNow(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0;
    return hdc;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps)
{
    if (!ps || !ps->hdc) return false;
    FreeDC(ps->hdc);
    if (Window* w = Find(hwnd)) {
        // Only the painted extents are presented, moved from client to window coordinates.
        RECT r = ps->rcPaint;
        OffsetRect(&r, w->client.left, w->client.top);
        PresentWindow(*w, r);
    }
    return true;
}

HDC GetDC(HWND hwnd)
{
    // A null window gives a memory DC, which ReleaseDC deletes.
    if (!hwnd) return CreateCompatibleDC(nullptr);
    Window* w = Find(hwnd);
    if (!w) return nullptr;
    return MakeWindowDC(hwnd, {w->client.left, w->client.top}, nullptr);
}

int ReleaseDC(HWND hwnd, HDC hdc)
{
    if (!hdc) return 0;
    if (hdc->memory) {
        DeleteDC(hdc);
        return 1;
    }
    FreeDC(hdc);
    // Window DCs carry no record of what was drawn, so the whole client area is presented.
    if (Window* w = Find(hwnd)) PresentWindow(*w, w->client);
    return 1;
}

::_cairo_surface* WindowSurface(HWND hwnd)
{
    Window* w = Find(hwnd);
    return w ? w->surface : nullptr;
}

namespace {

void ComposeInto(HWND hwnd, cairo_t* cr)
{
    cairo_surface_t* s = WindowSurface(hwnd);
    if (!s) return;
    cairo_save(cr);
    cairo_set_source_surface(cr, s, 0, 0);
    // Scaled up on a desktop of scale 2 pixel by pixel: a smoothing filter
    // would blend every window's edge with what lies outside it (a faint
    // frame around a label without a border of its own).
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // PAD repeats the edge pixels beyond the surface instead of sampling nothing there.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    // Children over the client area, bottom of the z-order first.
    RECT wr, cr0;
    GetWindowRect(hwnd, &wr);
    POINT co{0, 0};
    ClientToScreen(hwnd, &co);
    GetClientRect(hwnd, &cr0);
    // The client offset inside the window: client origin on screen minus window origin on screen.
    const int ox = co.x - wr.left, oy = co.y - wr.top;
    std::vector<HWND> kids;
    for (HWND c = GetWindow(hwnd, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        kids.push_back(c);
    cairo_rectangle(cr, ox, oy, cr0.right, cr0.bottom);
    cairo_clip(cr);
    // The child list's front is the top of the z-order, so walking it backward draws the top-most
    // child last.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        if (!(GetWindowLongPtr(*it, GWL_STYLE) & WS_VISIBLE)) continue;
        RECT kr;
        GetWindowRect(*it, &kr);
        cairo_save(cr);
        cairo_translate(cr, kr.left - wr.left, kr.top - wr.top);
        cairo_rectangle(cr, 0, 0, kr.right - kr.left, kr.bottom - kr.top);
        cairo_clip(cr);
        ComposeInto(*it, cr);
        cairo_restore(cr);
    }
    cairo_restore(cr);
}

}  // namespace

void ComposeWindow(HWND hwnd, cairo_t* cr)
{
    if (!cr) return;
    ComposeInto(hwnd, cr);
}

void PaintNonClient(HWND hwnd)
{
    if (Window* w = Find(hwnd)) DrawNonClient(*w);
}

void InvalidateNonClient(Window& w)
{
    DrawNonClient(w);
    // Redraws the frame and presents the whole window rectangle, not just the client.
    PresentWindow(w, SizeRect(w));
}

// ---- the default window procedure ----

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    Window* w = Find(hwnd);
    if (!w) return 0;
    switch (msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
        // Keeps the initial text and answers 1, which lets creation go on.
        if (cs && cs->lpszName) w->text = cs->lpszName;
        return 1;
    }
    case WM_SETTEXT:
        // A null lParam clears the text.
        w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
        if (!w->parent) S().backend->TopLevelChanged(hwnd);  // its title
        return 1;
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(w->text.size());
    case WM_GETTEXT: {
        if (!wParam || !lParam) return 0;
        // Copies at most wParam - 1 bytes without cutting a UTF-8 sequence. For "aé" (bytes 61 C3
        // A9) and wParam 3, n starts at 2; text[2] is a continuation byte, so n drops to 1 and
        // only "a" is written.
        size_t n = std::min<size_t>(w->text.size(), wParam - 1);
        while (n > 0 && n < w->text.size() && (static_cast<unsigned char>(w->text[n]) & 0xC0) == 0x80)
            --n;
        std::memcpy(reinterpret_cast<char*>(lParam), w->text.data(), n);
        reinterpret_cast<char*>(lParam)[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // Painting nothing still empties the update region, so the window stops asking for
        // WM_PAINT.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH b = w->cls->wc.hbrBackground;
        // With no class brush, or a hollow one, nothing is filled and 0 makes BeginPaint set
        // fErase.
        if (!b || b->hollow) return 0;
        RECT c;
        GetClientRect(hwnd, &c);
        FillRect(reinterpret_cast<HDC>(wParam), &c, b);
        return 1;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) SendNow(hwnd, WM_CLOSE, 0, 0);
        return 0;
    case WM_SETREDRAW:
        w->redraw = wParam != 0;
        return 0;
    case WM_SETCURSOR:
        // The parent is asked first; a nonzero answer from it means the child's class cursor is
        // not set.
        if (w->parent && SendNow(w->parent, WM_SETCURSOR, wParam, lParam)) return 1;
        if ((w = Find(hwnd)) && LOWORD(static_cast<uint64_t>(lParam)) == HTCLIENT && w->cls->wc.hCursor) {
            SetCursor(w->cls->wc.hCursor);
            return 1;
        }
        return 0;
    case WM_MOUSEWHEEL:
    case WM_CONTEXTMENU:
        // Wheel and context-menu messages climb from parent to parent until some procedure answers
        // nonzero or the top is reached.
        if (w->parent) return SendNow(w->parent, msg, wParam, lParam);
        return 0;
    default:
        return 0;
    }
}

}  // namespace win
