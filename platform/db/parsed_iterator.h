// Typed walks over a PrefixIterator: ParsedIterator yields decoded keys and
// values through a parser (IKVParser) that decodes each of them at most once
// per position and keeps the result, error included, until the walk moves.
// A walk may also own the storage transaction opened only for it
// (BindDiscard), which Close then discards.
//
// Thread safety: a parsed iterator belongs to the thread of its transaction,
// one call at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/db/storage.h"

namespace orvane::db {

inline const kxerr::Error ErrNotSeekable = kxerr::New("iterator is not seekable");

template <class K, class V>
class ParsedIterator {
 public:
  virtual ~ParsedIterator() = default;
  // A transaction that Close discards; a later call replaces it.
  virtual void BindDiscard(std::shared_ptr<LLTx> tx) = 0;
  // Closes the underlying cursor, then discards a bound transaction.
  // REQUIRES: called exactly once.
  virtual void Close() = 0;
  // The decoded key of the current position (a decode error is kept and
  // returned again at this position; the walk stays usable).
  virtual kx::Result<K> Key() = 0;
  virtual void Next() = 0;
  // Positions the walk at the first stored key at or after key's encoding.
  // ErrNotSeekable without a seek encoder; only before the walk has started.
  [[nodiscard]] virtual kxerr::Error Seek(const K& key) = 0;
  virtual bool Valid() = 0;
  virtual kx::Result<V> Value() = 0;
  // The read error that ended the walk early, or nil (see PrefixIterator).
  [[nodiscard]] virtual kxerr::Error Err() const = 0;
};

template <class K, class V>
class IKVParser {
 public:
  virtual ~IKVParser() = default;
  virtual kx::Result<K> Key(PrefixIterator& it) = 0;
  // Forgets what was decoded for the current position.
  virtual void Reset() = 0;
  virtual kx::Result<Bytes> SeekKey(const K& key) = 0;
  virtual kx::Result<V> Value(PrefixIterator& it) = 0;
};

template <class K>
using KeyParseFunc = std::function<kx::Result<K>(PrefixIterator&)>;
template <class V>
using ValueParseFunc = std::function<kx::Result<V>(PrefixIterator&)>;
template <class K, class V>
using KeyedValueParseFunc = std::function<kx::Result<V>(const K&, PrefixIterator&)>;
template <class K>
using SeekKeyFunc = std::function<kx::Result<Bytes>(const K&)>;

namespace detail {

template <class K, class V>
class KVParserImpl final : public IKVParser<K, V> {
 public:
  KVParserImpl(KeyParseFunc<K> k, ValueParseFunc<V> v, SeekKeyFunc<K> s)
      : parse_k_(std::move(k)), parse_v_(std::move(v)), seek_key_(std::move(s)) {}

  kx::Result<K> Key(PrefixIterator& it) override {
    if (!key_) key_.emplace(parse_k_(it));
    return *key_;
  }
  kx::Result<V> Value(PrefixIterator& it) override {
    if (!val_) val_.emplace(parse_v_(it));
    return *val_;
  }
  void Reset() override {
    key_.reset();
    val_.reset();
  }
  kx::Result<Bytes> SeekKey(const K& key) override {
    if (!seek_key_) return kx::Err(ErrNotSeekable);
    return seek_key_(key);
  }

 private:
  KeyParseFunc<K> parse_k_;
  ValueParseFunc<V> parse_v_;
  SeekKeyFunc<K> seek_key_;
  // The cached results of this position: empty until decoded.
  std::optional<kx::Result<K>> key_;
  std::optional<kx::Result<V>> val_;
};

template <class K, class V>
class ParsedIteratorImpl final : public ParsedIterator<K, V> {
 public:
  ParsedIteratorImpl(std::unique_ptr<PrefixIterator> it, std::unique_ptr<IKVParser<K, V>> parser)
      : it_(std::move(it)), parser_(std::move(parser)) {}

  void BindDiscard(std::shared_ptr<LLTx> tx) override { tx_ = std::move(tx); }
  void Close() override {
    it_->Close();
    if (tx_) tx_->Discard();
  }
  kx::Result<K> Key() override { return parser_->Key(*it_); }
  void Next() override {
    parser_->Reset();
    it_->Next();
  }
  kxerr::Error Seek(const K& key) override {
    kx::Result<Bytes> b = parser_->SeekKey(key);
    if (!b) return b.error();
    return it_->Seek(Encoded(std::move(*b)));
  }
  bool Valid() override { return it_->Valid(); }
  kx::Result<V> Value() override { return parser_->Value(*it_); }
  kxerr::Error Err() const override { return it_->Err(); }

 private:
  std::unique_ptr<PrefixIterator> it_;
  std::unique_ptr<IKVParser<K, V>> parser_;
  std::shared_ptr<LLTx> tx_;
};

template <class K, class V, class K2, class V2>
class WrappedIterator final : public ParsedIterator<K2, V2> {
 public:
  WrappedIterator(std::unique_ptr<ParsedIterator<K, V>> inner, std::function<kx::Result<K2>(K)> key,
                  std::function<kx::Result<V2>(V)> value)
      : inner_(std::move(inner)), key_(std::move(key)), value_(std::move(value)) {}

  void BindDiscard(std::shared_ptr<LLTx> tx) override { inner_->BindDiscard(std::move(tx)); }
  void Close() override { inner_->Close(); }
  kx::Result<K2> Key() override {
    kx::Result<K> k = inner_->Key();
    if (!k) return kx::Err(k.error());
    return key_(std::move(*k));
  }
  void Next() override { inner_->Next(); }
  kxerr::Error Seek(const K2&) override { return ErrNotSeekable; }
  bool Valid() override { return inner_->Valid(); }
  kx::Result<V2> Value() override {
    kx::Result<V> v = inner_->Value();
    if (!v) return kx::Err(v.error());
    return value_(std::move(*v));
  }
  kxerr::Error Err() const override { return inner_->Err(); }

 private:
  std::unique_ptr<ParsedIterator<K, V>> inner_;
  std::function<kx::Result<K2>(K)> key_;
  std::function<kx::Result<V2>(V)> value_;
};

}  // namespace detail

// A parsed iterator over it, taken where it stands, with no transaction bound.
template <class K, class V>
std::unique_ptr<ParsedIterator<K, V>> NewParsedIterator(std::unique_ptr<PrefixIterator> it,
                                                        std::unique_ptr<IKVParser<K, V>> parser) {
  return std::make_unique<detail::ParsedIteratorImpl<K, V>>(std::move(it), std::move(parser));
}

// A parser from a key decoder, a value decoder and an optional seek encoder
// (without one the parser cannot seek).
template <class K, class V>
std::unique_ptr<IKVParser<K, V>> KVParser(KeyParseFunc<K> k, ValueParseFunc<V> v, SeekKeyFunc<K> s = {}) {
  return std::make_unique<detail::KVParserImpl<K, V>>(std::move(k), std::move(v), std::move(s));
}

// A parser for values whose decoding needs the key: the value decoder decodes
// the key once more (not through the cache) and fails with the key's error
// when that fails. It cannot seek.
template <class K, class V>
std::unique_ptr<IKVParser<K, V>> KVParser2(KeyParseFunc<K> k, KeyedValueParseFunc<K, V> v) {
  ValueParseFunc<V> parseV = [k, v = std::move(v)](PrefixIterator& it) -> kx::Result<V> {
    kx::Result<K> key = k(it);
    if (!key) return kx::Err(key.error());
    return v(*key, it);
  };
  return std::make_unique<detail::KVParserImpl<K, V>>(std::move(k), std::move(parseV), SeekKeyFunc<K>());
}

// One typed walk as another; Seek of the result always fails with
// ErrNotSeekable.
template <class K, class V, class K2, class V2>
std::unique_ptr<ParsedIterator<K2, V2>> WrapParsedIterator(std::unique_ptr<ParsedIterator<K, V>> it,
                                                           std::function<kx::Result<K2>(K)> transformKey,
                                                           std::function<kx::Result<V2>(V)> transformValue) {
  return std::make_unique<detail::WrappedIterator<K, V, K2, V2>>(std::move(it), std::move(transformKey),
                                                                  std::move(transformValue));
}

}  // namespace orvane::db
