// Module state that outlives the library's static destructors.
#pragma once

#include <new>
#include <utility>

// Built in static storage and never destroyed: hosts call C_Finalize from
// their own exit handlers, which may run after this library's static
// destructors (the OpenSSL provider does). C_Finalize releases what the
// object holds.
template <class T>
class VORT_Lasting {
public:
    template <class... Args>
    explicit VORT_Lasting(Args &&...args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    VORT_Lasting(const VORT_Lasting &) = delete;
    VORT_Lasting &operator=(const VORT_Lasting &) = delete;
    T &operator*() { return *std::launder(reinterpret_cast<T *>(storage_)); }
    T *operator->() { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};
