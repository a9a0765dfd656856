#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Domain/AppID.hpp"
#include "Domain/BrowserTab.hpp"

namespace velloran {

// One browser's tabs in a tab map: the lists that its hosts reported, one after the other, each
// shared with whoever holds it rather than copied. A map of many tabs is then handed on (published,
// stored, compared with the one before) in as many steps as it has lists, not tabs. Immutable;
// reads like a vector of tabs.
//
//   BrowserTabList tabs = std::vector<BrowserTab>{...};   // one list
//   tabs.append(otherHostsTabs);                          // shares it
//   for (const BrowserTab& tab : tabs) ...
class BrowserTabList {
 public:
  using List = std::vector<BrowserTab>;
  using Part = std::shared_ptr<const List>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BrowserTab;
    using difference_type = std::ptrdiff_t;
    using pointer = const BrowserTab*;
    using reference = const BrowserTab&;

    const_iterator() = default;
    reference operator*() const { return (*(*parts_)[part_])[index_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++index_ == (*parts_)[part_]->size()) {
        ++part_;
        index_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.part_ == b.part_ && a.index_ == b.index_;
    }

   private:
    friend class BrowserTabList;
    const_iterator(const std::vector<Part>* parts, std::size_t part) : parts_(parts), part_(part) {}

    const std::vector<Part>* parts_ = nullptr;
    std::size_t part_ = 0;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = BrowserTab;

  BrowserTabList() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a list of tabs is a tab list.
  BrowserTabList(List tabs) { append(std::make_shared<const List>(std::move(tabs))); }
  BrowserTabList(std::initializer_list<BrowserTab> tabs) : BrowserTabList(List(tabs)) {}

  // Adds a list after the others, sharing it.
  void append(Part part) {
    if (!part || part->empty()) return;
    size_ += part->size();
    parts_.push_back(std::move(part));
  }

  const_iterator begin() const { return const_iterator(&parts_, 0); }
  const_iterator end() const { return const_iterator(&parts_, parts_.size()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const BrowserTab& operator[](std::size_t index) const {
    for (const auto& part : parts_) {
      if (index < part->size()) return (*part)[index];
      index -= part->size();
    }
    throw std::out_of_range("BrowserTabList");
  }
  const BrowserTab& at(std::size_t index) const { return (*this)[index]; }
  const BrowserTab& front() const { return (*this)[0]; }
  const BrowserTab& back() const { return (*this)[size_ - 1]; }

  // The same tabs in the same order; lists shared by both are not looked into.
  friend bool operator==(const BrowserTabList& a, const BrowserTabList& b) {
    if (a.size_ != b.size_) return false;
    if (a.parts_.size() == b.parts_.size() &&
        std::equal(
            a.parts_.begin(), a.parts_.end(), b.parts_.begin(),
            [](const Part& left, const Part& right) { return left->size() == right->size(); })) {
      // Lined up list by list, as the lists of the same hosts are: only those that differ are read.
      return std::equal(
          a.parts_.begin(), a.parts_.end(), b.parts_.begin(),
          [](const Part& left, const Part& right) { return left == right || *left == *right; });
    }
    auto left = a.begin();
    for (auto right = b.begin(); right != b.end(); ++left, ++right) {
      if (!(*left == *right)) return false;
    }
    return true;
  }

 private:
  // No part is empty, so an iterator at the end of one part moves on to the next.
  std::vector<Part> parts_;
  std::size_t size_ = 0;
};

// The tabs of the connected browsers, by browser.
using BrowserTabMap = std::unordered_map<AppID, BrowserTabList>;

}  // namespace velloran
