// Module loading and the two services the shared header promises modules.
// They live in one file so that linking the loader always brings the
// services the loaded modules resolve against.
#include "runtime/registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace voreld {

namespace {

int log_threshold = VOREL_LOG_INFO;

// What the module being loaded offered and what the registry took: a
// module that gives the host nothing is an error of its own.
unsigned offered = 0;
unsigned accepted = 0;

const char *level_name(int level) {
    if (level >= VOREL_LOG_FATAL) return "fatal";
    if (level >= VOREL_LOG_ERROR) return "error";
    if (level >= VOREL_LOG_NOTICE) return "notice";
    if (level >= VOREL_LOG_INFO) return "info";
    return "debug";
}

} // namespace

Registry &host_registry() {
    static Registry registry;
    return registry;
}

void set_log_threshold(int level) {
    log_threshold = level;
}

bool load_module(const std::string &path, std::string &error) {
    // Without a slash dlopen would search the library path for the name.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    if (void *loaded = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(loaded);
        error = file + ": module already loaded";
        return false;
    }
    // Modules have no unload entry and the registry keeps their records, so
    // the handle stays open for the life of the process.
    offered = accepted = 0;
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = why != nullptr ? why : file + ": cannot load module";
        return false;
    }
    if (offered == 0) {
        error = file + ": registers no interpreter";
        return false;
    }
    if (accepted == 0) {
        error = file + ": every interpreter it registered was refused (" + std::to_string(offered) +
                " of " + std::to_string(offered) + ")";
        return false;
    }
    // Its records are registered by now (the load-time entry ran inside
    // dlopen); a family table, if the module has one, files them.
    if (const void *table = dlsym(handle, VOREL_FAMILIES_SYMBOL))
        host_registry().declare_families(static_cast<const vorel_family *>(table));
    return true;
}

} // namespace voreld

extern "C" int register_interpreter(vorel_interpreter_t *ip) {
    ++voreld::offered;
    if (!voreld::host_registry().add(ip)) return -1;
    ++voreld::accepted;
    return 0;
}

extern "C" void __voreld_log(int level, const char *file, int line, const char *format, ...) {
    if (level < voreld::log_threshold) return;
    // One write per message, so lines from several writers do not mix.
    char text[1024];
    int head = std::snprintf(text, sizeof text, "voreld: %s: %s:%d: ", voreld::level_name(level),
                             file != nullptr ? file : "?", line);
    if (head < 0) return;
    size_t len =
        static_cast<size_t>(head) < sizeof text ? static_cast<size_t>(head) : sizeof text - 1;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        int body = std::vsnprintf(text + len, sizeof text - len, format, args);
        va_end(args);
        if (body > 0)
            len += static_cast<size_t>(body) < sizeof text - len ? static_cast<size_t>(body)
                                                                 : sizeof text - len - 1;
    }
    // Callers may or may not end their format with a newline; print one.
    while (len > 0 && text[len - 1] == '\n')
        --len;
    text[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, text, len);
    (void)ignored;
}
