#pragma once
// Names the calling thread as top, ps and a debugger show it (at most 15
// characters are kept).
#include <pthread.h>

#include <string>

inline void NameThisThread(const std::string& name)
{
    const std::string shown = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shown.c_str());
}
