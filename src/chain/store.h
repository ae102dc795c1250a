// The chain database's store: one file of named tables, each an ordered map from byte
// keys to byte values, changed only by atomic write transactions.
//
// Properties every caller may rely on:
// - One file, opened or created at a path and locked exclusively from the open until the
//   Store is destroyed. A second open of the same file, from this process or another,
//   fails with Kind::AlreadyOpen and no other failure has that kind.
// - Keys sort by their bytes, unsigned, a shorter key before any longer one it begins:
//   00 < 01 < 0100 < ff. Empty keys and empty values are allowed.
// - One transaction at a time, read or write: beginning one while another is alive fails
//   with Kind::InUse, "Transaction still in use".
// - A commit is atomic. After a crash or power loss the file holds the state of some
//   earlier commit, never a mixture.
// - A commit of lowered durability is visible at once to every later transaction but may
//   be lost in a power failure until a later commit of full durability, which makes it
//   and every earlier commit durable. An empty full commit, and sync_all, also move the
//   log into the main file, which is then complete on its own.
// - A read transaction sees the last commit, durable or not.
// - Every failure carries a message; the message of the underlying store is kept whole.
//
// Not thread-safe: the owner serialises all use (the chain lock). Every transaction must
// end before its Store is destroyed; moving the Store does not disturb them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ser/bytes.h"

namespace klov {

struct StoreError {
  enum class Kind : std::uint8_t {
    AlreadyOpen,  // another connection, here or in another process, holds the file
    InUse,        // a transaction of this Store is still alive
    Durability,   // lowering the durability after the transaction wrote something
    Failed,       // anything else: I/O, a damaged file, a missing table, a bad name
  };
  Kind kind = Kind::Failed;
  std::string message;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

enum class Durability : std::uint8_t {
  Full,     // the commit is on the disk when commit returns
  Lowered,  // the commit is on the disk after the next full commit
};

// A borrowed callable for walking entries: (key, value) -> bool, false stops the walk.
// The views are valid only during the call.
class EntryVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EntryVisitor> &&
             std::is_invocable_r_v<bool, F&, ByteView, ByteView>)
  EntryVisitor(F&& f)  // NOLINT: implicit so that a lambda can be passed directly
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, ByteView k, ByteView v) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(o))(k, v);
        }) {}

  bool operator()(ByteView key, ByteView value) const { return call_(object_, key, value); }

 private:
  void* object_;
  bool (*call_)(void*, ByteView, ByteView);
};

class Store;
namespace detail {
struct StoreState;
}

// What read and write transactions share. Every operation names its table: 1 to 64 of the
// characters a-z and '_', not beginning with "sqlite" (else Kind::Failed; upper case is
// refused because the engine folds case in names). In a read transaction a table that
// does not exist is a failure ("no such table: <name>"); in a write transaction the first
// use of a table creates it, and a rollback forgets it again. All failures are
// Kind::Failed with the engine's message. After commit, after a move, or after a failure
// that made the engine roll the transaction back (a full disk, an I/O error), every call
// fails and nothing more is written.
class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  // Makes sure the table exists (write: creates it; read: fails when it is absent).
  StoreResult<void> open_table(std::string_view table);
  // A copy of the value stored under key, none when the key is absent.
  StoreResult<std::optional<Bytes>> get(std::string_view table, ByteView key);
  // The number of entries.
  StoreResult<std::uint64_t> count(std::string_view table);
  // Every entry in key order until the visitor returns false. A failure of the walk
  // itself is returned; the visitor's own reason to stop is the caller's to keep. The
  // visitor may read other tables but must not change the walked one, nor walk it again
  // (refused: one walk per table at a time).
  StoreResult<void> for_each(std::string_view table, EntryVisitor visit);

 protected:
  explicit Txn(detail::StoreState* state) : state_(state) {}
  Txn(Txn&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ~Txn();

  detail::StoreState* state_;  // null once ended or moved from
};

// Sees the last commit. Ends when destroyed; it never writes.
class ReadTxn : public Txn {
 public:
  ReadTxn(ReadTxn&&) noexcept = default;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ~ReadTxn() = default;

 private:
  using Txn::Txn;
  friend class Store;
};

// The one write transaction. Nothing of it is visible to the file until commit; destroyed
// without commit (or after a failed commit) it leaves the file as it was.
class WriteTxn : public Txn {
 public:
  WriteTxn(WriteTxn&&) noexcept = default;
  WriteTxn& operator=(WriteTxn&&) = delete;
  ~WriteTxn() = default;

  // Stores value under key, replacing any value already there.
  StoreResult<void> put(std::string_view table, ByteView key, ByteView value);
  // Removes key; an absent key is not a failure.
  StoreResult<void> remove(std::string_view table, ByteView key);
  // Removes key and returns the value it held, none when absent.
  StoreResult<std::optional<Bytes>> take(std::string_view table, ByteView key);
  // Removes every entry; the table itself stays.
  StoreResult<void> clear(std::string_view table);

  // Raising is allowed at any time; lowering only before anything was written (a table
  // creation counts), else Kind::Durability with "Persistent savepoint modified. Cannot
  // reduce transaction durability". Before any write the change is free; raising after a
  // write makes commit finish with what sync_all does.
  StoreResult<void> set_durability(Durability durability);
  Durability durability() const;

  // Makes every change of the transaction visible at once, and durable when full. A full
  // commit that changed nothing does what Store::sync_all does. The transaction has ended
  // afterwards whatever the outcome; a failed commit leaves nothing of it in the file.
  StoreResult<void> commit();

 private:
  using Txn::Txn;
  friend class Store;
};

class Store {
 public:
  // Opens or creates the file at path and takes its exclusive lock. cache_bytes sizes the
  // page cache (rounded down to whole KiB, at least 1 KiB). Failures: Kind::AlreadyOpen
  // when the file is held, Kind::Failed for anything else (not a database, no permission).
  static StoreResult<Store> open(const std::filesystem::path& path, std::uint64_t cache_bytes);
  // A connection of its own, for reads only, to the file of a Store this process holds
  // open: it sees each commit of that Store once committed, takes no hold on the file
  // and has a page cache of its own. It is a Store like the other, used by one thread at
  // a time (its owner serialises its use), but its begin_write always fails. Kind::Failed
  // when the file cannot be opened.
  static StoreResult<Store> open_reader(const std::filesystem::path& path,
                                        std::uint64_t cache_bytes);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Begins the one write transaction with the given durability. Kind::InUse, "Transaction
  // still in use", while any transaction of this Store is alive.
  StoreResult<WriteTxn> begin_write(Durability durability);
  // Begins a read transaction on the last commit. Kind::InUse as above.
  StoreResult<ReadTxn> begin_read() const;
  // The same for one pass over whole tables, as opening makes: while it lives, the pages
  // it reads do not stay in the cache, so a table larger than the cache costs memory for
  // a few pages only. Pages cached before may be dropped too.
  StoreResult<ReadTxn> begin_scan() const;

  // Makes every earlier commit durable and copies the log into the main file, which then
  // holds every commit on its own. Kind::InUse while a transaction is alive.
  StoreResult<void> sync_all();
  // The store's own consistency check of the whole file; the failure lists what it found.
  StoreResult<void> check_integrity() const;

 private:
  explicit Store(std::unique_ptr<detail::StoreState> state);
  std::unique_ptr<detail::StoreState> state_;
};

}  // namespace klov
