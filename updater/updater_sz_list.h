// A string list owned for a scope. The list may move when it grows, so the
// operations that grow it take address().
#pragma once

#include "klibc_list.h"

namespace kavo {

class UniqueSzList {
  public:
    explicit UniqueSzList(int size) : list_(KLIBCSzListAlloc(size)) {}
    UniqueSzList(const UniqueSzList&) = delete;
    UniqueSzList& operator=(const UniqueSzList&) = delete;
    ~UniqueSzList() { KLIBCSzListFree(list_); }

    KSzList* get() const { return list_; }
    KSzList** address() { return &list_; }
    explicit operator bool() const { return list_ != nullptr; }
    int count() const { return list_ != nullptr ? list_->count : 0; }

  private:
    KSzList* list_;
};

}  // namespace kavo
