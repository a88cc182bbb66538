// The one owner of a string list. The list's block may move when it grows, so
// the operations that grow it take address(); the owner always frees whichever
// block is current. release() hands the list on.
#pragma once

#include <utility>

#include "klibc_list.h"

namespace kavo {

class UniqueSzList {
  public:
    // A new empty list of size bytes; false (no list) when out of memory.
    explicit UniqueSzList(int size) : list_(KLIBCSzListAlloc(size)) {}
    UniqueSzList(UniqueSzList&& other) noexcept : list_(other.release()) {}
    UniqueSzList& operator=(UniqueSzList&& other) noexcept {
        KLIBCSzListFree(std::exchange(list_, other.release()));
        return *this;
    }
    UniqueSzList(const UniqueSzList&) = delete;
    UniqueSzList& operator=(const UniqueSzList&) = delete;
    ~UniqueSzList() { KLIBCSzListFree(list_); }

    KSzList* get() const { return list_; }
    KSzList** address() { return &list_; }
    KSzList* release() { return std::exchange(list_, nullptr); }
    explicit operator bool() const { return list_ != nullptr; }
    int count() const { return list_ != nullptr ? list_->count : 0; }

  private:
    KSzList* list_;
};

}  // namespace kavo
