#include "outputs/destinations/database/client_library.h"

#include <dlfcn.h>

namespace voreld {

void *open_client_library(const char *soname, std::string &error) {
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        error = std::string("cannot load ") + soname + ": " + (why != nullptr ? why : "not found");
    }
    return library;
}

void *client_function(void *library, const char *soname, const char *name, std::string &error) {
    void *symbol = dlsym(library, name);
    if (symbol == nullptr) error = std::string(soname) + " has no " + name;
    return symbol;
}

} // namespace voreld
