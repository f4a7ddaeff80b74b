// The object type of commented_json::json: an insertion-ordered hash map (tsl::ordered_map) with
// the interface that nlohmann::basic_json expects of its ObjectType.
//
// nlohmann's ordered_json finds a key by walking all members, so reading an object of n members
// costs n² steps; here a key is found in constant time and the members stay in the order they
// were inserted. tsl::ordered_map's own iterators give the members as const pairs (a member's
// value is changed through `it.value()`), while basic_json changes values through `it->second`:
// the iterators below give the stored pairs as mutable. The key of a member must not be changed
// through them (basic_json never does).
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

namespace commented_json {

namespace detail {

// Hashes std::string keys and anything that converts to a string_view (transparent lookup).
struct KeyHash {
    using is_transparent = void;
    template <class K>
    std::size_t operator()(const K& key) const {
        return std::hash<std::string_view>{}(std::string_view(key));
    }
};

}  // namespace detail

template <class Key, class T, class IgnoredLess = void,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedObject {
  public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<Key, T>;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using key_compare = std::equal_to<>;  // only equality matters: lookup is by hash
    using allocator_type =
        typename std::allocator_traits<Allocator>::template rebind_alloc<value_type>;
    using Container = std::vector<value_type, allocator_type>;

  private:
    using Map =
        tsl::ordered_map<Key, T, detail::KeyHash, std::equal_to<>, allocator_type, Container>;

    template <bool IsConst>
    class basic_iterator {
        using Inner =
            std::conditional_t<IsConst, typename Map::const_iterator, typename Map::iterator>;

      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = OrderedObject::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<IsConst, const value_type*, value_type*>;
        using reference = std::conditional_t<IsConst, const value_type&, value_type&>;

        basic_iterator() = default;
        explicit basic_iterator(Inner inner) : inner_(inner) {}
        template <bool C = IsConst, class = std::enable_if_t<C>>
        basic_iterator(const basic_iterator<false>& other) : inner_(other.inner()) {}

        // The stored pairs are not const objects; tsl only shows them so.
        reference operator*() const { return const_cast<reference>(*inner_); }
        pointer operator->() const { return &**this; }
        basic_iterator& operator++() {
            ++inner_;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator before = *this;
            ++inner_;
            return before;
        }
        basic_iterator& operator--() {
            --inner_;
            return *this;
        }
        basic_iterator operator--(int) {
            basic_iterator before = *this;
            --inner_;
            return before;
        }
        friend bool operator==(const basic_iterator& a, const basic_iterator& b) {
            return a.inner_ == b.inner_;
        }
        const Inner& inner() const { return inner_; }

      private:
        Inner inner_{};
    };

  public:
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;
    using reference = value_type&;
    using const_reference = const value_type&;

    OrderedObject() = default;
    explicit OrderedObject(const Allocator&) {}
    template <class It>
    OrderedObject(It first, It last, const Allocator& = Allocator()) {
        insert(first, last);
    }
    OrderedObject(std::initializer_list<value_type> items, const Allocator& = Allocator()) {
        insert(items.begin(), items.end());
    }

    iterator begin() noexcept { return iterator(map_.begin()); }
    iterator end() noexcept { return iterator(map_.end()); }
    const_iterator begin() const noexcept { return const_iterator(map_.cbegin()); }
    const_iterator end() const noexcept { return const_iterator(map_.cend()); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    bool empty() const noexcept { return map_.empty(); }
    size_type size() const noexcept { return map_.size(); }
    size_type max_size() const noexcept { return map_.max_size(); }
    void clear() noexcept { map_.clear(); }
    void reserve(size_type count) { map_.reserve(count); }

    template <class K>
    iterator find(const K& key) {
        return iterator(map_.find(key));
    }
    template <class K>
    const_iterator find(const K& key) const {
        return const_iterator(map_.find(key));
    }
    template <class K>
    size_type count(const K& key) const {
        return map_.count(key);
    }
    template <class K>
    bool contains(const K& key) const {
        return map_.count(key) != 0;
    }

    T& operator[](const Key& key) { return map_[key]; }
    T& operator[](Key&& key) { return map_[std::move(key)]; }
    template <class K>
    T& at(const K& key) {
        return map_.at(key);
    }
    template <class K>
    const T& at(const K& key) const {
        return map_.at(key);
    }

    // A key that is there already keeps its place and its value (as std::map's emplace).
    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        auto [it, inserted] =
            map_.try_emplace(Key(std::forward<K>(key)), std::forward<Args>(args)...);
        return {iterator(it), inserted};
    }
    std::pair<iterator, bool> insert(const value_type& item) {
        auto [it, inserted] = map_.insert(item);
        return {iterator(it), inserted};
    }
    std::pair<iterator, bool> insert(value_type&& item) {
        auto [it, inserted] = map_.insert(std::move(item));
        return {iterator(it), inserted};
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) {
            map_.insert(*first);
        }
    }

    // Erasing keeps the order of the others (it moves the members after the erased one).
    iterator erase(const_iterator pos) { return iterator(map_.erase(pos.inner())); }
    iterator erase(iterator pos) { return iterator(map_.erase(pos.inner())); }
    iterator erase(const_iterator first, const_iterator last) {
        return iterator(map_.erase(first.inner(), last.inner()));
    }
    template <class K>
    size_type erase(const K& key) {
        return map_.erase(key);
    }

    void swap(OrderedObject& other) noexcept { map_.swap(other.map_); }

    // Objects compare member by member, in order (as ordered_json's do).
    friend bool operator==(const OrderedObject& a, const OrderedObject& b) {
        return a.map_.values_container() == b.map_.values_container();
    }
    friend auto operator<=>(const OrderedObject& a, const OrderedObject& b) {
        return a.map_.values_container() <=> b.map_.values_container();
    }
    friend bool operator<(const OrderedObject& a, const OrderedObject& b) {
        return a.map_.values_container() < b.map_.values_container();
    }

  private:
    Map map_;
};

}  // namespace commented_json
