// XML context description: reader (libxml2), writer and the "xml" back end.
#include "iio/iio-private.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "iio/xml_escape.h"

namespace {

// DTD written ahead of every generated context. document_is_safe accepts it because it declares
// elements and attributes but no entities.
const char xml_header[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE context [<!ELEMENT "
                          "context (device | context-attribute)*>"
                          "<!ELEMENT context-attribute EMPTY><!ELEMENT device (channel | attribute "
                          "| debug-attribute | buffer-attribute)*>"
                          "<!ELEMENT channel (scan-element?, attribute*)><!ELEMENT attribute "
                          "EMPTY><!ELEMENT scan-element EMPTY>"
                          "<!ELEMENT debug-attribute EMPTY><!ELEMENT buffer-attribute "
                          "EMPTY><!ATTLIST context name CDATA #REQUIRED "
                          "version-major CDATA #REQUIRED version-minor CDATA #REQUIRED version-git "
                          "CDATA #REQUIRED description CDATA "
                          "#IMPLIED><!ATTLIST context-attribute name CDATA #REQUIRED value CDATA "
                          "#REQUIRED><!ATTLIST device id CDATA "
                          "#REQUIRED name CDATA #IMPLIED label CDATA #IMPLIED><!ATTLIST channel id "
                          "CDATA #REQUIRED type (input|output) "
                          "#REQUIRED name CDATA #IMPLIED><!ATTLIST scan-element index CDATA "
                          "#REQUIRED format CDATA #REQUIRED scale CDATA "
                          "#IMPLIED><!ATTLIST attribute name CDATA #REQUIRED filename CDATA "
                          "#IMPLIED><!ATTLIST debug-attribute name "
                          "CDATA #REQUIRED><!ATTLIST buffer-attribute name CDATA #REQUIRED>]>";

// Initialises libxml2 once per process and registers its cleanup to run at exit.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    atexit(xmlCleanupParser);
  });
}

// Failure while reading: the positive errno value.
struct read_error {
  int code;
};

// The parsing helpers throw this; read_document catches it and turns the code into errno, so no
// partly built context escapes.
[[noreturn]] void fail(int code = EINVAL) { throw read_error{code}; }

// Only element nodes count; text and comment nodes between elements are passed over.
bool is_named(const xmlNode *node, const char *name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// nullopt for an absent attribute, which keeps it distinct from an empty value; libxml's copy is
// freed here.
std::optional<std::string> prop(xmlNode *node, const char *name) {
  xmlChar *value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name));
  if (!value)
    return std::nullopt;
  std::string text(reinterpret_cast<const char *>(value));
  xmlFree(value);
  return text;
}

std::string required(xmlNode *node, const char *name) {
  auto value = prop(node, name);
  if (!value)
    fail();
  return std::move(*value);
}

// Decimal only; a negative value or one above UINT_MAX fails with EINVAL.
unsigned int parse_uint(const std::string &text) {
  long long value;
  const char *stop;
  if (iio_parse_ll(text.data(), text.data() + text.size(), 10, &value, &stop) < 0 || value < 0 ||
      value > UINT_MAX)
    fail();
  return static_cast<unsigned int>(value);
}

// Reads an unsigned decimal field of a format at p; advances p.
bool format_number(const char *&p, unsigned int &out) {
  // Fails on a field that doesn't start with a digit or that exceeds UINT_MAX.
  if (*p < '0' || *p > '9')
    return false;
  unsigned long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<unsigned long>(*p++ - '0');
    if (value > UINT_MAX)
      return false;
  }
  out = static_cast<unsigned int>(value);
  return true;
}

bool expect(const char *&p, const char *text) {
  size_t n = strlen(text);
  if (strncmp(p, text, n) != 0)
    return false;
  p += n;
  return true;
}

// "<e>e:<sign><bits>/<length>[X<repeat>]>><shift>"
void parse_format(const std::string &text, iio_data_format *fmt) {
  // "le:s12/16>>4" gives little-endian, signed, 12 bits in 16, repeat 1, shift 4. "be:U16/16X2>>0"
  // gives big-endian, unsigned, fully defined, with a repeat of 2. A length of 12 or a shift of 16
  // in 16 is rejected below.
  const char *p = text.c_str();
  char endian = *p;
  if (!endian)
    fail();
  ++p;
  if (!expect(p, "e:"))
    fail();
  char sign = *p;
  if (!sign)
    fail();
  ++p;
  unsigned int bits, length, repeat = 1, shift;
  if (!format_number(p, bits) || !expect(p, "/") || !format_number(p, length))
    fail();
  // Any "X" in the text makes the repeat field required right after the length.
  if (text.find('X') != std::string::npos && (!expect(p, "X") || !format_number(p, repeat)))
    fail();
  if (!expect(p, ">>") || !format_number(p, shift))
    fail();
  // Layouts the sample arithmetic cannot handle.
  if (length < 8 || length > 64 || length % 8 != 0 || bits > length || shift >= length ||
      repeat == 0)
    fail();
  // Any endian letter other than 'b' reads as little-endian.
  fmt->is_be = endian == 'b';
  fmt->is_signed = sign == 's' || sign == 'S';
  // An upper-case sign letter, or bits filling the whole length, marks the format fully defined.
  fmt->is_fully_defined = sign == 'S' || sign == 'U' || bits == length;
  fmt->bits = bits;
  fmt->length = length;
  fmt->repeat = repeat;
  fmt->shift = shift;
}

void read_scan_element(xmlNode *node, iio_channel *chn) {
  chn->is_scan_element = true;
  std::string index = required(node, "index");
  long long value;
  const char *stop;
  const char *end = index.data() + index.size();
  // Base 0, so "0x10" and "010" are accepted. Trailing spaces, tabs and line breaks are allowed;
  // anything else after the number fails.
  if (iio_parse_ll(index.data(), end, 0, &value, &stop) < 0 || value < 0 || value > INT32_MAX)
    fail();
  while (stop < end && (*stop == ' ' || *stop == '\t' || *stop == '\n' || *stop == '\r'))
    ++stop;
  if (stop != end)
    fail();
  chn->index = static_cast<long>(value);
  parse_format(required(node, "format"), &chn->format);
  // Scale is optional, but when present it must parse.
  if (auto scale = prop(node, "scale")) {
    double v;
    if (iio_parse_double(scale->data(), scale->data() + scale->size(), &v) < 0) {
      chn->format.with_scale = false;
      fail();
    }
    chn->format.scale = v;
    chn->format.with_scale = true;
  }
}

std::unique_ptr<iio_channel> read_channel(xmlNode *node, iio_device *dev) {
  auto chn = std::make_unique<iio_channel>();
  chn->dev = dev;
  // Stays -2 for a channel with no scan-element child.
  chn->index = -2;
  chn->name = prop(node, "name");
  chn->id = required(node, "id");
  auto type = prop(node, "type");
  // A missing or unknown type reads as input.
  chn->is_output = type && *type == "output";
  for (xmlNode *child = node->children; child; child = child->next) {
    if (is_named(child, "attribute")) {
      iio_channel_attr attr;
      attr.name = required(child, "name");
      // filename defaults to the attribute's name.
      attr.filename = prop(child, "filename").value_or(attr.name);
      chn->attrs.push_back(std::move(attr));
    } else if (is_named(child, "scan-element")) {
      read_scan_element(child, chn.get());
    }
  }
  iio_channel_init_type(chn.get(), dev->id);
  return chn;
}

std::unique_ptr<iio_device> read_device(xmlNode *node, iio_context *ctx) {
  auto dev = std::make_unique<iio_device>();
  dev->ctx = ctx;
  dev->id = required(node, "id");
  dev->name = prop(node, "name");
  dev->label = prop(node, "label");
  // Children other than these four kinds are ignored.
  for (xmlNode *child = node->children; child; child = child->next) {
    if (is_named(child, "channel"))
      dev->channels.push_back(read_channel(child, dev.get()));
    else if (is_named(child, "attribute"))
      dev->attrs.push_back(required(child, "name"));
    else if (is_named(child, "debug-attribute"))
      dev->debug_attrs.push_back(required(child, "name"));
    else if (is_named(child, "buffer-attribute"))
      dev->buffer_attrs.push_back(required(child, "name"));
  }
  // One 32-bit mask word per 32 channels, rounded up: 33 channels need two words.
  dev->mask.assign((dev->channels.size() + 31) / 32, 0);
  return dev;
}

// Documents may carry the internal declarations the writer emits, but no
// external subset and no entities: nothing is fetched and nothing expands.
bool document_is_safe(xmlDoc *doc) {
  if (doc->extSubset)
    return false;
  xmlDtd *dtd = doc->intSubset;
  if (!dtd)
    return true;
  // An external id, or any entity table (general or parameter), rejects the document.
  if (dtd->ExternalID || dtd->SystemID || dtd->entities || dtd->pentities)
    return false;
  for (xmlNode *n = dtd->children; n; n = n->next)
    if (n->type == XML_ENTITY_DECL)
      return false;
  return true;
}

struct doc_deleter {
  void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// Parses a description into a new context with no back-end ops. Returns null with errno on
// failure, EINVAL for any malformed document.
iio_context *read_document(const char *xml, size_t len) {
  // The size is capped before any parsing.
  if (!xml || len > IIO_XML_MAX_SIZE) {
    errno = EINVAL;
    return nullptr;
  }
  std::string_view text(xml, len);
  // A plain text search rejects entity declarations before libxml2 sees the text, in addition to
  // the structural check after parsing.
  if (text.find("<!ENTITY") != std::string_view::npos) {
    errno = EINVAL;
    return nullptr;
  }
  global_init();
  // No network access. Parse messages are suppressed, so a failure shows only as a null document.
  std::unique_ptr<xmlDoc, doc_deleter> doc(
      xmlReadMemory(xml, static_cast<int>(len), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || !document_is_safe(doc.get())) {
    errno = EINVAL;
    return nullptr;
  }
  xmlNode *root = xmlDocGetRootElement(doc.get());
  if (!root || !is_named(root, "context")) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    auto ctx = std::make_unique<iio_context>();
    ctx->description = prop(root, "description");
    // Version numbers are read only when version-git is present; a missing major or minor then
    // counts as 0.
    if (auto git = prop(root, "version-git")) {
      auto major = prop(root, "version-major");
      auto minor = prop(root, "version-minor");
      ctx->major = major ? parse_uint(*major) : 0;
      ctx->minor = minor ? parse_uint(*minor) : 0;
      ctx->git_tag = std::move(git);
    }
    // Unknown children are skipped. A context attribute that can't be added counts as ENOMEM.
    for (xmlNode *child = root->children; child; child = child->next) {
      if (is_named(child, "context-attribute")) {
        std::string name = required(child, "name");
        std::string value = required(child, "value");
        if (iio_context_add_attr(ctx.get(), name.c_str(), value.c_str()) < 0)
          fail(ENOMEM);
      } else if (is_named(child, "device")) {
        ctx->devices.push_back(read_device(child, ctx.get()));
      }
    }
    // Ownership passes to the caller. On an exception the unique_ptr frees everything built so
    // far.
    return ctx.release();
  } catch (const read_error &e) {
    errno = e.code;
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
  }
  return nullptr;
}

iio_context *xml_clone(const iio_context *ctx) {
  // Cloning re-reads the stored description text; a context without that text can't be cloned.
  if (!ctx->xml) {
    errno = EINVAL;
    return nullptr;
  }
  return xml_create_context_mem(ctx->xml->data(), ctx->xml->size());
}

// Only clone is set; every other operation stays null for an xml context.
const iio_backend_ops xml_ops = [] {
  iio_backend_ops ops{};
  ops.clone = xml_clone;
  return ops;
}();

// name="value" with a leading space.
void append_attr(std::string &out, const char *name, std::string_view value) {
  // The value is escaped by AppendXmlEscaped; the name is written as given.
  out += ' ';
  out += name;
  out += "=\"";
  AppendXmlEscaped(out, value);
  out += '"';
}

void write_channel(std::string &out, const iio_channel *chn) {
  out += "<channel";
  append_attr(out, "id", chn->id);
  if (chn->name)
    append_attr(out, "name", *chn->name);
  append_attr(out, "type", chn->is_output ? "output" : "input");
  out += " >";
  if (chn->is_scan_element) {
    const iio_data_format &f = chn->format;
    char format[128];
    // The repeat text appears only for a repeat above 1, matching the optional X field that
    // parse_format reads.
    char repeat[16] = "";
    if (f.repeat > 1)
      iio_snprintf(repeat, sizeof(repeat), "X%u", f.repeat);
    // ">>" is written pre-escaped as &gt;&gt; because this text goes out without AppendXmlEscaped.
    iio_snprintf(format, sizeof(format), "%ce:%c%u/%u%s&gt;&gt;%u", f.is_be ? 'b' : 'l',
                 f.is_signed ? (f.is_fully_defined ? 'S' : 's') : (f.is_fully_defined ? 'U' : 'u'),
                 f.bits, f.length, repeat, f.shift);
    out += "<scan-element index=\"" + std::to_string(chn->index) + "\" format=\"" + format + "\" ";
    if (f.with_scale)
      out += "scale=\"" + iio_format_double_shortest(f.scale) + "\" ";
    out += "/>";
  }
  for (const auto &attr : chn->attrs) {
    out += "<attribute";
    append_attr(out, "name", attr.name);
    append_attr(out, "filename", attr.filename);
    out += " />";
  }
  out += "</channel>";
}

// Writes channels first, then attributes, buffer attributes and debug attributes; read_device
// accepts them in any order.
void write_device(std::string &out, const iio_device *dev) {
  out += "<device";
  append_attr(out, "id", dev->id);
  if (dev->name)
    append_attr(out, "name", *dev->name);
  if (dev->label)
    append_attr(out, "label", *dev->label);
  out += " >";
  for (const auto &chn : dev->channels)
    write_channel(out, chn.get());
  for (const auto &name : dev->attrs) {
    out += "<attribute";
    append_attr(out, "name", name);
    out += " />";
  }
  for (const auto &name : dev->buffer_attrs) {
    out += "<buffer-attribute";
    append_attr(out, "name", name);
    out += " />";
  }
  for (const auto &name : dev->debug_attrs) {
    out += "<debug-attribute";
    append_attr(out, "name", name);
    out += " />";
  }
  out += "</device>";
}

} // namespace

int xml_write_context(const iio_context *ctx, std::string *out) {
  try {
    // Version source: the values read from an XML description, else the back end's get_version,
    // else 0.25 with tag "v0.25".
    unsigned int major = 0, minor = 25;
    std::string tag = "v0.25";
    if (ctx->git_tag) {
      major = ctx->major;
      minor = ctx->minor;
      tag = *ctx->git_tag;
    } else if (ctx->ops && ctx->ops->get_version) {
      char git[8] = "";
      int ret = ctx->ops->get_version(ctx, &major, &minor, git);
      if (ret < 0)
        return ret;
      // Forces termination whatever the back end wrote into the 8 bytes.
      git[7] = '\0';
      tag = git;
    }
    // The tag is cut to seven characters.
    if (tag.size() > 7)
      tag.resize(7);

    std::string &s = *out;
    s = xml_header;
    s += "<context";
    append_attr(s, "name", ctx->name ? ctx->name : "");
    s += " version-major=\"" + std::to_string(major) + "\" version-minor=\"" +
         std::to_string(minor) + "\"";
    append_attr(s, "version-git", tag);
    s += ' ';
    if (ctx->description) {
      s += "description=\"";
      AppendXmlEscaped(s, *ctx->description);
      s += "\" >";
    } else {
      s += '>';
    }
    // attr_names and attr_values are parallel lists, indexed together.
    for (size_t i = 0; i < ctx->attr_names.size(); ++i) {
      s += "<context-attribute";
      append_attr(s, "name", ctx->attr_names[i]);
      append_attr(s, "value", ctx->attr_values[i]);
      s += " />";
    }
    for (const auto &dev : ctx->devices)
      write_device(s, dev.get());
    s += "</context>";
    return 0;
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  }
}

// Writes the description into dst and returns its length, or -errno; a null dst only measures. dst
// needs one byte more than the text, so 100 characters need size 101.
ssize_t iio_context_create_xml(char *dst, size_t size, const iio_context *ctx) {
  std::string text;
  int ret = xml_write_context(ctx, &text);
  if (ret < 0)
    return ret;
  if (dst) {
    if (size <= text.size())
      return -ERANGE;
    memcpy(dst, text.c_str(), text.size() + 1);
  }
  return static_cast<ssize_t>(text.size());
}

// Parse only: no name, ops or init, unlike xml_create_context_mem.
iio_context *xml_read_context_mem(const char *xml, size_t len) { return read_document(xml, len); }

iio_context *xml_create_context_mem(const char *xml, size_t len) {
  // The parsed context becomes an "xml" context whose one operation is clone, and is then
  // initialised. If init fails it is destroyed and errno is set.
  iio_context *ctx = read_document(xml, len);
  if (!ctx)
    return nullptr;
  ctx->name = "xml";
  ctx->ops = &xml_ops;
  int ret = iio_context_init(ctx);
  if (ret < 0) {
    iio_context_destroy(ctx);
    errno = -ret;
    return nullptr;
  }
  return ctx;
}

iio_context *xml_create_context(const char *path) {
  // O_NONBLOCK keeps a FIFO path from blocking the open; fstat below then accepts only regular
  // files.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::string text;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<size_t>(st.st_size) <= IIO_XML_MAX_SIZE;
  if (ok) {
    try {
      text.resize(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc &) {
      close(fd);
      errno = ENOMEM;
      return nullptr;
    }
    size_t done = 0;
    // Reads up to the size fstat reported. EINTR is retried; an error or an early end of file
    // fails.
    while (ok && done < text.size()) {
      ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        ok = false;
      else
        done += static_cast<size_t>(n);
    }
  }
  close(fd);
  // Every open, stat or read failure is reported as EINVAL.
  if (!ok) {
    errno = EINVAL;
    return nullptr;
  }
  return xml_create_context_mem(text.data(), text.size());
}
