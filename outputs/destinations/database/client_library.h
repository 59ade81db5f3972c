// The client libraries of the database destinations (libpq, libcurl and
// the forty-odd libraries behind them: TLS, Kerberos, LDAP...) are loaded
// when such a destination is made, before the run confines itself, rather
// than linked: a run without one maps none of them, which halves its
// memory and keeps their code out of a packet logger that does not use it.
#pragma once

#include <string>

namespace voreld {

// Opens a library by its soname; null, with error set, when it cannot.
void *open_client_library(const char *soname, std::string &error);

// One of its functions; null, with error set, when it lacks it.
void *client_function(void *library, const char *soname, const char *name, std::string &error);

// Resolves name into fn; false when the library lacks it, or is null (not
// loaded: its error is set already).
template <class Fn>
bool resolve(void *library, const char *soname, const char *name, Fn &fn, std::string &error) {
    void *symbol = library != nullptr ? client_function(library, soname, name, error) : nullptr;
    fn = reinterpret_cast<Fn>(symbol); // POSIX: a function's address from dlsym
    return symbol != nullptr;
}

// A library's functions once loaded, or why they are not.
template <class Api> struct LoadedLibrary {
    Api api{};
    std::string error;
    bool ok = false;

    const Api *get(std::string &why) const {
        if (!ok) why = error;
        return ok ? &api : nullptr;
    }
};

// Opens soname and has resolve_all(library, loaded) fill in its functions.
template <class Api, class ResolveAll>
LoadedLibrary<Api> load_library(const char *soname, ResolveAll resolve_all) {
    LoadedLibrary<Api> loaded;
    void *library = open_client_library(soname, loaded.error);
    loaded.ok = library != nullptr && resolve_all(library, loaded);
    return loaded;
}

} // namespace voreld
