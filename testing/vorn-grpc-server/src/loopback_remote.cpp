/*
 * Answers a client's environment, repository, revision and storage calls from memory, with
 * fragments in a MemoryStore and everything else in one State. The constructors call install,
 * which registers a handler per method on the scripted server; the handlers then run on gRPC
 * threads and reach the same State and store as the test's own accessors. State's mutex guards its
 * fields, and callbacks set by a test are copied out under it and run after it is released.
 * Branches and repositories name their descriptive records by hash, so such a record is stored
 * before its address is handed out.
 */
#include "vorn-grpc-server/loopback_remote.hpp"

#include <google/protobuf/unknown_field_set.h>

#include <cstring>
#include <deque>

#include "vorn-storage/compress.hpp"
#include "vorn-storage/hash.hpp"
#include "vorn/environment/v1/environment.pb.h"
#include "vorn/repository/v1/repository.pb.h"
#include "vorn/revision/v1/revision.pb.h"
#include "vorn/storage/v1/storage.pb.h"

namespace vorn::testing {

namespace pbenv = ::vorn::environment::v1;
namespace pbrepo = ::vorn::repository::v1;
namespace pbrev = ::vorn::revision::v1;
namespace pbst = ::vorn::storage::v1;
namespace pbc = ::vorn::common::v1;

using Address = LoopbackRemote::Address;
using Partition = LoopbackRemote::Partition;
using Hash = LoopbackRemote::Hash;
using Id = LoopbackRemote::Id;

namespace {

// Layout of a state record as read here: an 8-byte revision number at 24, then 32-byte hashes of
// the parent at 32, the tree at 96, the metadata at 128 and the link list at 160. The last read
// ends at byte 192, well inside the 320.
constexpr std::size_t kStateSize = 320;
constexpr std::size_t kNumberAt = 24, kParentAt = 32, kTreeAt = 96, kMetadataAt = 128,
                      kLinkListAt = 160;

std::string bytes_of(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}
std::string bytes_of(const Hash& h) { return bytes_of(h.bytes.data(), 32); }
std::string bytes_of(const Id& id) { return bytes_of(id.data(), 16); }

// Takes at most 32 bytes, so longer input is cut and shorter input fills just the front of the
// hash. No length error is reported, and a caller that cares must check the size itself.
Hash hash_from(std::string_view s) {
  Hash h;
  std::memcpy(h.bytes.data(), s.data(), std::min<std::size_t>(32, s.size()));
  return h;
}
// Cuts or pads to 16 bytes in the same way: a 3-byte id becomes those bytes followed by 13 zeros.
// Ids that differ in length alone by trailing zeros therefore name the same repository or branch.
Id id_from(std::string_view s) {
  Id id{};
  std::memcpy(id.data(), s.data(), std::min<std::size_t>(16, s.size()));
  return id;
}
bool is_zero(const Hash& h) { return vorn::storage::is_zero_hash(h); }

Address address_from(const pbc::Address& a) {
  Address out;
  std::memcpy(out.hash.bytes.data(), a.hash().data(), std::min<std::size_t>(32, a.hash().size()));
  std::memcpy(out.context.bytes.data(), a.context().data(),
              std::min<std::size_t>(16, a.context().size()));
  return out;
}

// The partition travels in the call's metadata and not in the request body. A call without the
// entry is not refused here; it works on a default-made Partition.
Partition partition_from_call(const RecordedCall& call) {
  Partition p;
  auto it = call.metadata.find("vorn-partition-bin");
  if (it != call.metadata.end())
    std::memcpy(p.bytes.data(), it->second.data(), std::min<std::size_t>(16, it->second.size()));
  return p;
}

Reply ok(const google::protobuf::MessageLite& m) { return Reply::ok(m.SerializeAsString()); }

}  // namespace

storage_fakes::Partition partition_of(const std::array<std::uint8_t, 16>& id) {
  Partition p;
  std::memcpy(p.bytes.data(), id.data(), 16);
  return p;
}

// What the remote knows besides its fragments. The handlers and the accessors of LoopbackRemote
// share it, and mu must be held for any access to the other fields. The store is a separate object
// and is also used without mu.
struct LoopbackRemote::State {
  struct Fault {
    grpc::StatusCode code;
    std::string message;
  };
  struct Repo {
    pbrepo::Repository record;
    bool exists = false;
  };
  mutable std::mutex mu;
  std::optional<std::uint32_t> max_query_batch;
  std::string storage_url;
  std::string auth_url;
  std::function<void(std::size_t)> on_put;
  std::size_t puts_taken = 0;
  std::function<void(std::size_t)> on_get;
  std::size_t gets_taken = 0;
  std::function<std::optional<grpc::Status>()> get_fault;
  PushCheck push_check;
  std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> query_rewrite;
  // Faults waiting for streamed storage items, by bare method name ("Put"). Unary faults are not
  // kept here; fail_next queues those on the server.
  std::map<std::string, std::deque<Fault>> item_faults;
  // With the partition in the key the same branch id can exist in two repositories. The order also
  // makes BranchList and BranchGet walk a repository's branches by id.
  std::map<std::pair<Id, Id>, Branch> branches;  // (partition, branch)
  std::map<Id, Repo> repositories;
  std::map<std::tuple<Id, std::uint32_t, std::array<std::uint8_t, 32>>, Hash> mutables;
  std::vector<Write> writes;
  std::vector<std::pair<Id, Hash>> pushes;
  // A counter in place of wall time, so creation stamps are the same on each run: seeding a fresh
  // remote stamps the repository 1 and its branch 2.
  std::uint64_t clock = 1;

  // Takes the oldest queued fault for the method, or none. It locks mu itself and the mutex is not
  // recursive, so a caller must not hold it.
  std::optional<Fault> take_item_fault(const std::string& method) {
    std::lock_guard g(mu);
    auto& q = item_faults[method];
    if (q.empty()) return std::nullopt;
    Fault f = q.front();
    q.pop_front();
    return f;
  }
};

namespace {

Id id_of(const Partition& p) {
  Id id{};
  std::memcpy(id.data(), p.bytes.data(), 16);
  return id;
}

// The content of a stored record (decoded when compressed), or none.
std::optional<std::string> record_content(storage_fakes::MemoryStore& store,
                                          const Partition& partition, const Hash& hash) {
  // Looks under the default context alone, which is where MetadataRecord::store puts its records.
  // A fragment held just under another context is not found by this function.
  auto entry = store.entry(partition, Address{hash, {}});
  if (!entry || !entry->payload) return std::nullopt;
  const auto& payload = *entry->payload;
  if (entry->header.compressed()) {
    // State records may arrive compressed through Put, which stores the payload as sent. Decoding
    // here lets the callers read fields at fixed offsets; a payload that does not decode counts as
    // no record.
    auto decoded = vorn::storage::decompress_fragment(
        entry->header, std::span<const std::uint8_t>(payload.data(), payload.size()));
    if (!decoded) return std::nullopt;
    return bytes_of(decoded->payload.data(), decoded->payload.size());
  }
  return bytes_of(payload.data(), payload.size());
}

std::optional<std::string> state_record(storage_fakes::MemoryStore& store,
                                        const Partition& partition, const Hash& revision) {
  auto content = record_content(store, partition, revision);
  // This size check is what allows number_in and hash_in to read at fixed offsets without checks
  // of their own. A held fragment of another size is treated like a missing record.
  if (!content || content->size() != kStateSize) return std::nullopt;
  return content;
}

// Copies the 8 bytes out instead of casting the pointer, since the string's data need not be
// aligned for a 64-bit read. The bytes are taken in the host's order.
std::uint64_t number_in(const std::string& state) {
  std::uint64_t n;
  std::memcpy(&n, state.data() + kNumberAt, 8);
  return n;
}
Hash hash_in(const std::string& state, std::size_t at) {
  return hash_from(std::string_view(state).substr(at, 32));
}

void fill_branch(const LoopbackRemote::Branch& b, pbrev::Branch* out) {
  out->set_id(bytes_of(b.id));
  out->set_name(b.name);
  out->set_creator(b.creator);
  out->set_category(b.category);
  out->set_created(b.created);
  out->set_latest(bytes_of(b.latest));
  out->set_deleted(b.deleted);
  out->set_metadata(bytes_of(b.metadata));
  for (const auto& [parent, point] : b.stack) {
    auto* p = out->add_stack();
    p->set_branch_id(bytes_of(parent));
    p->set_revision_signature(bytes_of(point));
  }
}

// A descriptive record in the client's typed metadata form ("meta", version 1, then per
// entry key length, value length, type code, key and value, little-endian), stored as plain
// content in a repository's partition under its hash, which is the record's address.
struct MetadataRecord {
  enum : std::uint32_t { kBoolean = 2, kIdentifier = 3, kHashType = 4, kU64 = 5, kText = 6 };
  static constexpr std::uint32_t kBytes = 255;
  std::string bytes;

  MetadataRecord() {
    put32(0x6D657461);
    put32(1);
  }
  void put32(std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
  // Writes 12 bytes of lengths and type, then the key and the value without padding. The entry for
  // "created" is 7, 8 and 5 as 32-bit numbers, 7 key bytes and 8 value bytes: 27 bytes in all.
  void entry(std::string_view key, std::string_view value, std::uint32_t type) {
    put32(static_cast<std::uint32_t>(key.size()));
    put32(static_cast<std::uint32_t>(value.size()));
    put32(type);
    bytes.append(key);
    bytes.append(value);
  }
  // The view passed on points at the caller's number, which is why it comes by reference; entry
  // copies the bytes before it returns.
  void u64(std::string_view key, const std::uint64_t& value) {
    entry(key, std::string_view(reinterpret_cast<const char*>(&value), 8), kU64);
  }
  // The address is the hash of the finished bytes, so the order and content of the entries decide
  // it, and all entries must be added first. The header has no flags and equal payload and content
  // sizes, meaning plain content. The insert goes past the Put handler and so does not show up in
  // writes().
  Hash store(storage_fakes::MemoryStore& into, const Partition& partition) const {
    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    const Hash hash = vorn::storage::content_hash(content);
    const vorn::storage::Fragment header{0, static_cast<std::uint32_t>(content.size()),
                                         content.size()};
    into.insert(partition, Address{hash, {}}, header, vorn::io::IoBytes::copy_of(content));
    return hash;
  }
};

// The record a server keeps for a branch it makes: id, name, category, creator, created,
// protect and, with branch points, the stack with its first parent and branch point.
Hash store_branch_metadata(storage_fakes::MemoryStore& store, const Partition& partition,
                           const LoopbackRemote::Branch& b) {
  MetadataRecord record;
  record.entry("id", bytes_of(b.id), MetadataRecord::kBytes);
  record.entry("name", b.name, MetadataRecord::kText);
  record.entry("category", b.category, MetadataRecord::kText);
  record.entry("creator", b.creator, MetadataRecord::kText);
  record.u64("created", b.created);
  record.entry("protect", std::string(1, '\0'), MetadataRecord::kBoolean);
  if (!b.stack.empty()) {
    std::string points;
    // Each stack entry takes 48 bytes, the 32-byte branch point before the 16-byte parent id, the
    // reverse of the pair's order in memory. Two entries give a value of 96 bytes.
    for (const auto& [parent, point] : b.stack) points += bytes_of(point) + bytes_of(parent);
    record.entry("stack", points, MetadataRecord::kBytes);
    // The front of the stack is the direct parent, the same entry BranchCreate takes the first
    // latest from.
    record.entry("parent", bytes_of(b.stack.front().first), MetadataRecord::kIdentifier);
    record.entry("branch-point", bytes_of(b.stack.front().second), MetadataRecord::kHashType);
  }
  return record.store(store, partition);
}

// The record a server keeps for a repository it holds: name, description, default branch
// and its name, creator, created.
Hash store_repository_metadata(storage_fakes::MemoryStore& store,
                               const pbrepo::Repository& repository) {
  // The partition comes from the record's own id, so the id and the other fields read here must be
  // set before the call. A field changed later is not reflected in the stored record.
  MetadataRecord record;
  record.entry("name", repository.name(), MetadataRecord::kText);
  record.entry("description", repository.description(), MetadataRecord::kText);
  record.entry("default-branch", repository.default_branch_id(), MetadataRecord::kIdentifier);
  record.entry("default-branch-name", repository.default_branch_name(), MetadataRecord::kText);
  record.entry("creator", repository.creator(), MetadataRecord::kText);
  record.u64("created", repository.created());
  return record.store(store, partition_of(id_from(repository.id())));
}

}  // namespace

LoopbackRemote::LoopbackRemote()
    : store_(std::make_shared<storage_fakes::MemoryStore>()), state_(std::make_unique<State>()) {
  // Registered last, once the store and the state exist, because the handlers keep plain
  // references to both. The two live on the heap and the remote cannot be copied or moved, so the
  // references stay valid as long as it does.
  install();
}

LoopbackRemote::LoopbackRemote(int port)
    : store_(std::make_shared<storage_fakes::MemoryStore>()),
      state_(std::make_unique<State>()),
      server_(std::nullopt, port) {
  install();
}

LoopbackRemote::~LoopbackRemote() {
  // The server goes down while the state and the store are still there, since a running handler
  // uses both through references.
  server_.shutdown();
  // gRPC joins its handler threads inside its own (uninstrumented) code; taking the locks the
  // handlers took shows the race detector that their last accesses come before the teardown.
  { std::lock_guard g(state_->mu); }
  (void)store_->size();
}

// Takes effect with the next EnvironmentGet. A client that has already read the environment keeps
// the address it was given.
void LoopbackRemote::set_storage_url(std::string url) {
  std::lock_guard g(state_->mu);
  state_->storage_url = std::move(url);
}

void LoopbackRemote::set_auth_url(std::string url) {
  std::lock_guard g(state_->mu);
  state_->auth_url = std::move(url);
}

// The Put handler copies the function under the lock and calls it afterwards, so the callback may
// itself use the remote's accessors without a deadlock. An item that has already taken its copy
// still calls the old function. The other callback setters work the same way.
void LoopbackRemote::set_on_put(std::function<void(std::size_t)> fn) {
  std::lock_guard g(state_->mu);
  state_->on_put = std::move(fn);
}

void LoopbackRemote::set_on_get(std::function<void(std::size_t gets)> fn) {
  std::lock_guard g(state_->mu);
  state_->on_get = std::move(fn);
}

void LoopbackRemote::set_get_fault(std::function<std::optional<grpc::Status>()> fn) {
  std::lock_guard g(state_->mu);
  state_->get_fault = std::move(fn);
}

void LoopbackRemote::set_max_query_batch(std::optional<std::uint32_t> batch) {
  std::lock_guard g(state_->mu);
  state_->max_query_batch = batch;
}

void LoopbackRemote::set_push_check(PushCheck check) {
  std::lock_guard g(state_->mu);
  state_->push_check = std::move(check);
}

void LoopbackRemote::set_query_rewrite(
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> fn) {
  std::lock_guard g(state_->mu);
  state_->query_rewrite = std::move(fn);
}

// Unary and streamed methods need different ways. One streamed call carries many items, so its
// faults are queued in State and taken item by item: a count of 3 for "Put" fails the next three
// items, even if they come on different streams. Unary faults become scripted replies, which the
// server uses before its handlers.
void LoopbackRemote::fail_next(const std::string& method, grpc::StatusCode code,
                               std::string message, std::uint64_t count) {
  static const std::set<std::string> streamed = {"Get", "GetMetadata", "Put", "Copy"};
  if (streamed.count(method)) {
    std::lock_guard g(state_->mu);
    for (std::uint64_t i = 0; i < count; ++i)
      state_->item_faults[method].push_back({code, message});
    return;
  }
  // The bare name does not say which service it belongs to, so the reply is queued under all
  // three. A queue for a name that a service does not have is simply not asked for.
  for (const auto* service : {&kRevision, &kRepository, &kStorage}) {
    for (std::uint64_t i = 0; i < count; ++i)
      server_.script(*service + method, Reply::status(code, message));
  }
  if (method == "EnvironmentGet") {
    for (std::uint64_t i = 0; i < count; ++i)
      server_.script(kEnvironmentGet, Reply::status(code, message));
  }
}

// Copies the fragments first and registers the repository and branch last. If the source lacks an
// address, the call ends with false: fragments copied so far stay in the store, but no repository
// or branch is made or changed.
bool LoopbackRemote::seed_from(vorn::storage::LocalStore& source, const Partition& from,
                               const std::vector<Address>& addresses, const Id& repository,
                               const std::string& name, const Id& branch,
                               const std::string& branch_name, const Hash& latest) {
  const Partition to = partition_of(repository);
  for (const Address& address : addresses) {
    auto held = source.get(from, address);
    if (!held) return false;
    store_->insert(to, address, held->header, held->payload);
  }
  std::lock_guard g(state_->mu);
  auto& repo = state_->repositories[repository];
  repo.exists = true;
  repo.record.set_id(bytes_of(repository));
  repo.record.set_name(name);
  repo.record.set_default_branch_id(bytes_of(branch));
  repo.record.set_default_branch_name(branch_name);
  repo.record.set_created(state_->clock++);
  // Set last, because the stored record is built from the name, default branch and creation stamp
  // above and its hash becomes the metadata address.
  repo.record.set_metadata(bytes_of(store_repository_metadata(*store_, repo.record)));
  // Seeding an existing branch again overwrites its name, stamp, latest and metadata and undoes a
  // deletion, but leaves its creator, category and stack as they were.
  Branch& b = state_->branches[{repository, branch}];
  b.id = branch;
  b.name = branch_name;
  b.created = state_->clock++;
  b.latest = latest;
  b.deleted = false;
  // Its record as BranchCreate would have stored it: a client reading the branch's metadata
  // finds what the address names.
  b.metadata = store_branch_metadata(*store_, to, b);
  return true;
}

bool LoopbackRemote::set_repository_metadata(const Id& repository, const Hash& metadata) {
  std::lock_guard g(state_->mu);
  auto it = state_->repositories.find(repository);
  // Finding an entry is not enough: the metadata calls below can leave an entry for an id that was
  // not created, and exists tells the two apart.
  if (it == state_->repositories.end() || !it->second.exists) return false;
  it->second.record.set_metadata(bytes_of(metadata));
  return true;
}

std::optional<LoopbackRemote::Branch> LoopbackRemote::branch(const Partition& partition,
                                                             const Id& id) const {
  std::lock_guard g(state_->mu);
  auto it = state_->branches.find({id_of(partition), id});
  if (it == state_->branches.end()) return std::nullopt;
  return it->second;
}

// Changes the latest alone. It works on a deleted branch too, does not look for the revision in
// the store, and adds nothing to pushes(), which lists what clients pushed.
bool LoopbackRemote::set_latest(const Partition& partition, const Id& id, const Hash& latest) {
  std::lock_guard g(state_->mu);
  auto it = state_->branches.find({id_of(partition), id});
  if (it == state_->branches.end()) return false;
  it->second.latest = latest;
  return true;
}

bool LoopbackRemote::delete_branch(const Partition& partition, const Id& id) {
  std::lock_guard g(state_->mu);
  auto it = state_->branches.find({id_of(partition), id});
  if (it == state_->branches.end()) return false;
  // Deletion is a flag. The branch keeps its latest and is still returned by BranchGet and
  // BranchList with the flag set, while BranchPush answers NOT_FOUND until a BranchCreate restores
  // it.
  it->second.deleted = true;
  return true;
}

std::vector<LoopbackRemote::Write> LoopbackRemote::writes() const {
  std::lock_guard g(state_->mu);
  return state_->writes;
}

void LoopbackRemote::clear_writes() {
  std::lock_guard g(state_->mu);
  state_->writes.clear();
}

// An entry whose payload is absent does not count as held, the same test that Get and Query make.
bool LoopbackRemote::holds(const Partition& partition, const Address& address) const {
  auto e = store_->entry(partition, address);
  return e && e->payload;
}

std::vector<std::pair<Id, Hash>> LoopbackRemote::pushes() const {
  std::lock_guard g(state_->mu);
  return state_->pushes;
}

// Registers one handler per unary method and one stream script per streamed storage method. The
// lambdas capture the state and the store by reference and the small helpers by value, because the
// helpers are locals of this function. Handlers may run at the same time, so each takes mu for its
// own access to State.
void LoopbackRemote::install() {
  State& st = *state_;
  auto& store = *store_;

  server_.handle(kEnvironmentGet, [&st](const RecordedCall&) {
    pbenv::EnvironmentGetResponse r;
    auto* env = r.mutable_environment();
    auto* endpoint = env->mutable_endpoint();
    std::lock_guard g(st.mu);
    if (!st.storage_url.empty()) endpoint->set_storage_url(st.storage_url);
    if (!st.auth_url.empty()) endpoint->set_auth_url(st.auth_url);
    if (st.max_query_batch) env->mutable_config()->set_max_query_batch(*st.max_query_batch);
    return ok(r);
  });

  // Repository service: records by id.
  server_.handle(kRepository + "RepositoryCreate", [&st, &store](const RecordedCall& call) {
    pbrepo::RepositoryCreateRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    // The lookup may find an entry left by a metadata call for this id. Since exists is false
    // there, creation goes on and fills it in, replacing whatever metadata was set.
    auto& repo = st.repositories[id_from(q.id())];
    if (repo.exists) return Reply::status(grpc::StatusCode::ALREADY_EXISTS, "repository exists");
    repo.exists = true;
    repo.record.set_id(q.id());
    repo.record.set_name(q.name());
    repo.record.set_description(q.description());
    repo.record.set_default_branch_id(q.default_branch_id());
    repo.record.set_default_branch_name(q.default_branch_name());
    repo.record.set_creator(q.creator());
    repo.record.set_created(st.clock++);
    repo.record.set_metadata(bytes_of(store_repository_metadata(store, repo.record)));
    pbrepo::RepositoryCreateResponse r;
    *r.mutable_repository() = repo.record;
    return ok(r);
  });
  server_.handle(kRepository + "RepositoryGet", [&st](const RecordedCall& call) {
    pbrepo::RepositoryGetRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    for (const auto& [id, repo] : st.repositories) {
      if (!repo.exists) continue;
      // A request carrying both id and name matches on either one. The walk goes by id, so when
      // several repositories fit, the one with the lowest id is returned.
      if ((q.has_id() && repo.record.id() == q.id()) ||
          (q.has_name() && repo.record.name() == q.name())) {
        pbrepo::RepositoryGetResponse r;
        *r.mutable_repository() = repo.record;
        return ok(r);
      }
    }
    return Reply::status(grpc::StatusCode::NOT_FOUND, "repository not found");
  });
  server_.handle(kRepository + "RepositoryMetadataGet", [&st](const RecordedCall& call) {
    pbrepo::RepositoryMetadataGetRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    pbrepo::RepositoryMetadataGetResponse r;
    // An unknown id is not an error: the lookup makes an entry with exists false, and the answer
    // is OK with the metadata left empty. Such an entry stays hidden from RepositoryGet.
    r.set_metadata(st.repositories[id_from(q.id())].record.metadata());
    return ok(r);
  });
  server_.handle(kRepository + "RepositoryMetadataSet", [&st](const RecordedCall& call) {
    pbrepo::RepositoryMetadataSetRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    auto& record = st.repositories[id_from(q.id())].record;
    // Sets the new address if the held one equals the expected one. The reply carries what is held
    // afterwards in both cases, so a client learns that it lost by getting back something other
    // than what it sent.
    if (hash_from(record.metadata()) == hash_from(q.expected())) record.set_metadata(q.metadata());
    pbrepo::RepositoryMetadataSetResponse r;
    r.set_metadata(record.metadata());
    return ok(r);
  });

  // Revision service: branches per partition.
  auto find_branch = [&st](const Id& repo, const Id& id) -> Branch* {
    auto it = st.branches.find({repo, id});
    return it == st.branches.end() ? nullptr : &it->second;
  };
  server_.handle(kRevision + "BranchCreate", [&st, &store, find_branch](const RecordedCall& call) {
    pbrev::BranchCreateRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    const Id repo = id_of(partition_from_call(call));
    const Id id = id_from(q.id());
    std::lock_guard g(st.mu);
    Branch* b = find_branch(repo, id);
    if (!b) {
      Branch made;
      made.id = id;
      made.name = q.name();
      made.creator = q.creator();
      made.category = q.category();
      made.created = st.clock++;
      for (const auto& p : q.stack())
        made.stack.emplace_back(id_from(p.branch_id()), hash_from(p.revision_signature()));
      // The new branch starts where it left its direct parent. With a stack of (A, r5) and (B, r2)
      // the latest is r5, so a first push must name r5 as its parent unless it is forced.
      if (!made.stack.empty()) made.latest = made.stack.front().second;
      // Built after the stamp and the stack are filled in, as both go into the record. Storing
      // happens under mu, so no other call can see the branch before its metadata exists.
      made.metadata = store_branch_metadata(store, partition_from_call(call), made);
      b = &st.branches.emplace(std::make_pair(repo, id), std::move(made)).first->second;
    } else {
      // For an existing branch the name, creator, category and stack in the request are ignored;
      // the answer shows the values held, which may differ from those asked for.
      b->deleted = false;
    }
    pbrev::BranchCreateResponse r;
    fill_branch(*b, r.mutable_branch());
    return ok(r);
  });
  server_.handle(kRevision + "BranchGet", [&st](const RecordedCall& call) {
    pbrev::BranchGetRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    const Id repo = id_of(partition_from_call(call));
    std::lock_guard g(st.mu);
    for (const auto& [key, b] : st.branches) {
      if (key.first != repo) continue;
      // Id or name is enough to match, as in RepositoryGet. Deleted branches are not skipped, so a
      // client has to look at the flag in the answer.
      if ((q.has_id() && bytes_of(b.id) == q.id()) || (q.has_name() && b.name == q.name())) {
        pbrev::BranchGetResponse r;
        fill_branch(b, r.mutable_branch());
        return ok(r);
      }
    }
    return Reply::status(grpc::StatusCode::NOT_FOUND, "branch not found");
  });
  server_.handle(kRevision + "BranchDelete", [&st, find_branch](const RecordedCall& call) {
    pbrev::BranchDeleteRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    Branch* b = find_branch(id_of(partition_from_call(call)), id_from(q.id()));
    if (!b) return Reply::status(grpc::StatusCode::NOT_FOUND, "branch not found");
    b->deleted = true;
    pbrev::BranchDeleteResponse r;
    fill_branch(*b, r.mutable_branch());
    return ok(r);
  });
  server_.handle(kRevision + "BranchList", [&st](const RecordedCall& call) {
    // The request body is not read, since the partition says all that is needed. The reply is a
    // stream with one message per branch, deleted ones included; a repository without branches
    // gives an empty stream that ends OK.
    const Id repo = id_of(partition_from_call(call));
    std::vector<std::string> items;
    std::lock_guard g(st.mu);
    for (const auto& [key, b] : st.branches) {
      if (key.first != repo) continue;
      pbrev::BranchListResponse r;
      fill_branch(b, r.mutable_branch());
      items.push_back(r.SerializeAsString());
    }
    return Reply::messages(std::move(items));
  });
  server_.handle(kRevision + "BranchMetadataGet", [&st, find_branch](const RecordedCall& call) {
    pbrev::BranchMetadataGetRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    Branch* b = find_branch(id_of(partition_from_call(call)), id_from(q.branch_id()));
    pbrev::BranchMetadataGetResponse r;
    // An unknown branch gives an OK answer with no metadata, unlike BranchMetadataSet below, which
    // answers NOT_FOUND.
    if (b) r.set_metadata(bytes_of(b->metadata));
    return ok(r);
  });
  server_.handle(kRevision + "BranchMetadataSet", [&st, find_branch](const RecordedCall& call) {
    pbrev::BranchMetadataSetRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    Branch* b = find_branch(id_of(partition_from_call(call)), id_from(q.branch_id()));
    if (!b) return Reply::status(grpc::StatusCode::NOT_FOUND, "branch not found");
    // Compare and swap under the lock: of two clients expecting the same old address, one succeeds
    // and the other gets back the winner's address with nothing changed.
    if (b->metadata == hash_from(q.expected_metadata())) b->metadata = hash_from(q.new_metadata());
    pbrev::BranchMetadataSetResponse r;
    r.set_metadata(bytes_of(b->metadata));
    return ok(r);
  });
  server_.handle(kRevision + "BranchPush", [&st, &store, find_branch](const RecordedCall& call) {
    pbrev::BranchPushRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    const Partition partition = partition_from_call(call);
    const Id repo = id_of(partition);
    const Hash revision = hash_from(q.revision_signature());
    PushCheck check;
    {
      std::lock_guard g(st.mu);
      // A first look that refuses a bad branch before the costlier checks. The lock is then
      // released so that the push check can run without it, which is why the branch is looked up
      // again further down.
      Branch* b = find_branch(repo, id_from(q.branch_id()));
      if (!b || b->deleted) return Reply::status(grpc::StatusCode::NOT_FOUND, "branch not found");
      check = st.push_check;
    }
    // Everything the revision names must be here before it can become a latest.
    auto state = state_record(store, partition, revision);
    // Without a readable state record the names inside it are unknown, so the count is exactly 1
    // however much else is absent.
    std::size_t missing = state ? 0 : 1;
    if (state) {
      for (std::size_t at : {kTreeAt, kMetadataAt, kLinkListAt}) {
        // A zero hash means that the revision names no such record. With the tree and metadata
        // absent and a zero link list, the refusal reads "missing fragments: 2".
        const Hash h = hash_in(*state, at);
        if (!is_zero(h) && !store.entry(partition, Address{h, {}})) ++missing;
      }
      if (check) {
        // These addresses are matched exactly, context included, and are added to the same count.
        // The callback runs outside the lock and may therefore ask the remote questions.
        for (const auto& a : check(partition, revision)) {
          auto e = store.entry(partition, a);
          if (!e || !e->payload) ++missing;
        }
      }
    }
    if (missing != 0) {
      return Reply::status(grpc::StatusCode::FAILED_PRECONDITION,
                           "missing fragments: " + std::to_string(missing));
    }
    std::lock_guard g(st.mu);
    // The branch may have been deleted or moved while the lock was free. The comparison with the
    // latest and the change happen under this one lock, so when two clients push children of the
    // same revision, the second is refused.
    Branch* b = find_branch(repo, id_from(q.branch_id()));
    if (!b || b->deleted) return Reply::status(grpc::StatusCode::NOT_FOUND, "branch not found");
    pbrev::BranchPushResponse r;
    // Tested before force and the parent, so a repeated send is answered the same way whatever its
    // flags. The number stays unset, which reads as 0, and pushes() does not grow a second time.
    if (b->latest == revision) {
      r.set_revision_signature(bytes_of(revision));
      return ok(r);
    }
    // The state can be read here because a missing record has already returned above. Force skips
    // the parent test but not the test for missing fragments. With the latest at r7, a push of r8
    // whose parent is r7 answers r8 and its number; had r9 been taken meanwhile, the answer would
    // be r9 and 0.
    if (!q.fast_forward_merge() && (q.force() || hash_in(*state, kParentAt) == b->latest)) {
      b->latest = revision;
      st.pushes.emplace_back(b->id, revision);
      r.set_revision_signature(bytes_of(revision));
      r.set_revision_number(number_in(*state));
      return ok(r);
    }
    // A moved latest is reported in an OK reply and not as a failed call. The client gets the
    // present latest and can build on it.
    r.set_revision_signature(bytes_of(b->latest));
    r.set_message("remote latest moved");
    return ok(r);
  });
  server_.handle(kRevision + "RevisionList", [&st, &store, find_branch](const RecordedCall& call) {
    pbrev::RevisionListRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    const Partition partition = partition_from_call(call);
    Hash at;
    std::optional<std::uint64_t> number;
    if (q.has_signature()) {
      at = hash_from(q.signature());
    } else {
      std::lock_guard g(st.mu);
      Branch* b = find_branch(id_of(partition), id_from(q.branch_revision().branch_id()));
      if (!b) return Reply::status(grpc::StatusCode::NOT_FOUND, "branch not found");
      at = b->latest;
      // A request by branch may cap the revision number. A request by signature has no cap and
      // starts exactly at the revision given.
      number = q.branch_revision().number();
    }
    pbrev::RevisionListResponse r;
    std::set<std::array<std::uint8_t, 32>> seen;
    // Stops at a zero parent and also at a revision already visited. Seeded states are not
    // checked, so their parent links may form a loop, and without the set the walk would not end.
    while (!is_zero(at) && seen.insert(at.bytes).second) {
      auto state = state_record(store, partition, at);
      // A parent that is not held ends the list without a cursor, so the client sees the same
      // shape as at the end of the history.
      if (!state) break;
      // Steps over revisions newer than the one asked for. With the latest at 10 and 7 asked, 10,
      // 9 and 8 are passed and 7 is the first item. The cap is dropped after that, so the rest of
      // the walk no longer compares numbers.
      if (number && number_in(*state) > *number) {
        at = hash_in(*state, kParentAt);
        continue;
      }
      number.reset();
      if (static_cast<std::size_t>(r.items_size()) == kRevisionPage) {
        // The cursor is the first revision not sent, so the next request starts there without
        // repeating one. A chain of 100 gives 64 items and a cursor, then 36 and none; a chain of
        // exactly 64 gives no cursor.
        r.set_signature_backward(bytes_of(at));
        break;
      }
      auto* item = r.add_items();
      item->set_number(number_in(*state));
      item->set_signature(bytes_of(at));
      item->set_metadata(bytes_of(hash_in(*state, kMetadataAt)));
      item->set_state(*state);
      at = hash_in(*state, kParentAt);
    }
    return ok(r);
  });

  // Storage service, unary.
  server_.handle(kStorage + "Query", [&st, &store](const RecordedCall& call) {
    pbst::StorageQueryRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    const Partition partition = partition_from_call(call);
    std::vector<Address> addresses;
    for (const auto& a : q.addresses()) addresses.push_back(address_from(a));
    std::vector<vorn::storage::FragmentState> states(addresses.size());
    (void)store.query_state(partition, addresses, states);
    std::vector<std::uint8_t> answer;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      auto e = store.entry(partition, addresses[i]);
      // The exact address is tried first, since a match by hash alone would otherwise hide that
      // the fragment is already in place. One answer is added per address in request order, and
      // clients pair them by position.
      if (e && e->payload)
        answer.push_back(0);
      else if (states[i].kind == vorn::storage::MatchHash && states[i].locally_present)
        answer.push_back(1);
      else
        answer.push_back(2);
    }
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> rewrite;
    {
      std::lock_guard g(st.mu);
      rewrite = st.query_rewrite;
    }
    // Runs last and outside the lock, so a test can shorten, extend or alter the finished answer,
    // and its length need no longer match the request.
    if (rewrite) answer = rewrite(std::move(answer));
    pbst::QueryResponse r;
    for (auto b : answer) r.add_results(b);
    return ok(r);
  });
  server_.handle(kStorage + "Verify", [&store](const RecordedCall& call) {
    pbst::VerifyRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    const Address a = address_from(q.address());
    auto e = store.entry(partition_from_call(call), a);
    if (!e || !e->payload) return Reply::status(grpc::StatusCode::NOT_FOUND, "not found");
    auto h = vorn::storage::hash_fragment(
        e->header, std::span<const std::uint8_t>(e->payload->data(), e->payload->size()));
    pbst::VerifyResponse r;
    // Hashes the held bytes again and compares them with the address. A payload that cannot be
    // hashed, such as one that does not decode, counts as corrupted too; the context plays no
    // part.
    r.set_corrupted(!h || !(*h == a.hash));
    return ok(r);
  });
  auto mutable_key = [](const RecordedCall& call, const std::string& key, std::uint32_t type) {
    // Keys are brought to 32 bytes: shorter ones are filled with zeros and longer ones cut, so two
    // keys with the same first 32 bytes share a record. The same key under another type or
    // partition is a different record.
    std::array<std::uint8_t, 32> k{};
    std::memcpy(k.data(), key.data(), std::min<std::size_t>(32, key.size()));
    return std::make_tuple(id_of(partition_from_call(call)), type, k);
  };
  server_.handle(kStorage + "MutableLoad", [&st, mutable_key](const RecordedCall& call) {
    pbst::MutableLoadRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    pbst::MutableLoadResponse r;
    auto it = st.mutables.find(mutable_key(call, q.key(), q.key_type()));
    // A key that was not stored answers OK with the value unset, so absence is no error.
    if (it != st.mutables.end()) r.set_value(bytes_of(it->second));
    return ok(r);
  });
  server_.handle(kStorage + "MutableStore", [&st, mutable_key](const RecordedCall& call) {
    pbst::MutableStoreRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    st.mutables[mutable_key(call, q.key(), q.key_type())] = hash_from(q.value());
    return ok(pbst::MutableStoreResponse{});
  });
  server_.handle(kStorage + "MutableCompareAndSwap", [&st, mutable_key](const RecordedCall& call) {
    pbst::MutableCompareAndSwapRequest q;
    if (!q.ParseFromString(call.body)) return Reply::status(grpc::StatusCode::INVALID_ARGUMENT);
    std::lock_guard g(st.mu);
    // The lookup makes a default entry for an absent key, so an absent record compares like a
    // default Hash. With A held, a swap from A to B answers A and leaves B; sending it again
    // answers B and changes nothing.
    Hash& held = st.mutables[mutable_key(call, q.key(), q.key_type())];
    const Hash before = held;
    if (before == hash_from(q.expected())) held = hash_from(q.value());
    pbst::MutableCompareAndSwapResponse r;
    r.set_current_value(bytes_of(before));
    return ok(r);
  });

  // Storage service, streamed: one answer per request message, keyed by its address.
  auto item_status = [](auto* status, const State::Fault& f) {
    status->set_code(static_cast<int>(f.code));
    status->set_message(f.message);
  };
  // Both methods share one script and differ in the payload and the Get callbacks. The name is
  // captured by value because the script is used long after the loop has ended.
  for (const std::string kind : {"Get", "GetMetadata"}) {
    StreamScript script;
    script.on_call = [&st, &store, kind, item_status](const std::shared_ptr<StreamPeer>& peer,
                                                      const RecordedCall& call) {
      pbc::Address q;
      pbst::GetResponse r;
      if (!q.ParseFromString(call.body)) return;
      *r.mutable_address() = q;
      // Taken before the lookup, so a queued fault also hits items that are held. Faulted items
      // return early and are not counted in gets_taken.
      if (auto fault = st.take_item_fault(kind)) {
        item_status(r.mutable_status(), *fault);
        peer->write(r.SerializeAsString());
        return;
      }
      if (kind == "Get") {
        std::function<std::optional<grpc::Status>()> get_fault;
        {
          std::lock_guard g(st.mu);
          get_fault = st.get_fault;
        }
        if (auto status = get_fault ? get_fault() : std::nullopt) {
          item_status(r.mutable_status(), {status->error_code(), status->error_message()});
          peer->write(r.SerializeAsString());
          return;
        }
      }
      auto e = store.entry(partition_from_call(call), address_from(q));
      if (!e || !e->payload) {
        item_status(r.mutable_status(), {grpc::StatusCode::NOT_FOUND, "fragment not found"});
      } else {
        auto* f = r.mutable_fragment();
        f->set_flags(e->header.flags);
        f->set_size_payload(e->header.size_payload);
        f->set_size_content(e->header.size_content);
        // GetMetadata sends the header alone, which lets a client learn a fragment's sizes and
        // flags without moving its bytes.
        if (kind == "Get") r.set_payload(bytes_of(e->payload->data(), e->payload->size()));
      }
      if (kind == "Get") {
        std::function<void(std::size_t)> on_get;
        std::size_t gets = 0;
        {
          std::lock_guard g(st.mu);
          on_get = st.on_get;
          // Counted and read under one lock, so simultaneous items get different numbers. Items
          // that were not found count as well. The callback runs before the write, and blocking in
          // it holds back this answer.
          gets = ++st.gets_taken;
        }
        if (on_get) on_get(gets);
      }
      peer->write(r.SerializeAsString());
    };
    server_.stream(kStorage + kind, std::move(script));
  }
  {
    StreamScript script;
    script.on_call = [&st, &store, item_status](const std::shared_ptr<StreamPeer>& peer,
                                                const RecordedCall& call) {
      pbst::PutRequest q;
      pbst::PutResponse r;
      if (!q.ParseFromString(call.body)) return;
      *r.mutable_address() = q.address();
      if (auto fault = st.take_item_fault("Put")) {
        item_status(r.mutable_status(), *fault);
        peer->write(r.SerializeAsString());
        return;
      }
      const Address a = address_from(q.address());
      vorn::storage::Fragment header{q.fragment().flags(), q.fragment().size_payload(),
                                     q.fragment().size_content()};
      const std::string& payload = q.payload();
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                          payload.size());
      auto h = vorn::storage::hash_fragment(header, bytes);
      // The hash covers the header and payload but not the context, so a wrong context is not
      // noticed here. The size is compared apart from it. The item fails on its own: the stream
      // stays open for the items behind it.
      if (payload.size() != header.size_payload || !h || !(*h == a.hash)) {
        item_status(r.mutable_status(),
                    {grpc::StatusCode::INVALID_ARGUMENT, "fragment does not hash to its address"});
        peer->write(r.SerializeAsString());
        return;
      }
      const Partition partition = partition_from_call(call);
      (void)store.put(partition, a, header, vorn::io::IoBytes::copy_of(bytes), false);
      std::function<void(std::size_t)> on_put;
      std::size_t puts = 0;
      {
        std::lock_guard g(st.mu);
        // Logged after the fragment is stored and before the answer is written, so a client that
        // has its answer can rely on both holds() and writes(). A client stopped in the callback
        // may have a fragment here without having seen the answer.
        st.writes.push_back({Write::Put, partition, a, payload.size()});
        on_put = st.on_put;
        puts = ++st.puts_taken;
      }
      if (on_put) on_put(puts);
      peer->write(r.SerializeAsString());
    };
    server_.stream(kStorage + "Put", std::move(script));
  }
  {
    StreamScript script;
    script.on_call = [&st, &store, item_status](const std::shared_ptr<StreamPeer>& peer,
                                                const RecordedCall& call) {
      // CopyRequest: 1 source repository, 2 source address, 3 target context.
      google::protobuf::UnknownFieldSet fields;
      if (!fields.ParseFromString(call.body)) return;
      std::string source_repository, source_address, target_context;
      for (int i = 0; i < fields.field_count(); ++i) {
        const auto& f = fields.field(i);
        // The request is read by field number from its raw form. Fields of other wire types are
        // passed over, and if a field is repeated the last one counts.
        if (f.type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) continue;
        if (f.number() == 1) source_repository = f.length_delimited();
        if (f.number() == 2) source_address = f.length_delimited();
        if (f.number() == 3) target_context = f.length_delimited();
      }
      pbc::Address source;
      (void)source.ParseFromString(source_address);
      // CopyResponse: 1 source repository, 2 source address, 3 status.
      std::string out;
      // Writes a length-delimited field by hand: tag, length as a varint, bytes. Field 2 has the
      // tag (2 << 3) | 2 = 18, and a length of 300 becomes 0xAC 0x02. The tag takes one byte,
      // which holds for field numbers below 16.
      auto put_len = [&out](int field, const std::string& value) {
        out.push_back(static_cast<char>((field << 3) | 2));
        std::size_t n = value.size();
        while (n >= 0x80) {
          out.push_back(static_cast<char>((n & 0x7F) | 0x80));
          n >>= 7;
        }
        out.push_back(static_cast<char>(n));
        out += value;
      };
      // The source is echoed as received, on success and on failure, because the client matches
      // answers to requests by it.
      put_len(1, source_repository);
      put_len(2, source_address);
      std::optional<State::Fault> failure = st.take_item_fault("Copy");
      const Partition from = partition_of(id_from(source_repository));
      const Address a = address_from(source);
      // The source's payload under its hash, whatever context holds it there.
      auto e = store.entry(from, a);
      // The context named in the request is tried first. If it is not held there, the store is
      // asked for the hash under another context, and the entry is fetched again with the context
      // it reports.
      if (!e || !e->payload) {
        vorn::storage::FragmentState found[1];
        if (store.query_state(from, std::span<const Address>(&a, 1), found) &&
            found[0].kind == vorn::storage::MatchHash)
          e = store.entry(from, Address{a.hash, found[0].source_context});
      }
      // A queued fault wins over a missing source, so a test sees its own status even when the
      // copy could not have worked.
      if (!failure && (!e || !e->payload))
        failure = State::Fault{grpc::StatusCode::NOT_FOUND, "copy source not found"};
      if (!failure) {
        // The copy keeps the hash and takes the target context from the request. Header and
        // payload come from the store, so nothing is hashed again, and the write is logged with 0
        // bytes because the client sent no payload.
        Address target{a.hash, {}};
        std::memcpy(target.context.bytes.data(), target_context.data(),
                    std::min<std::size_t>(16, target_context.size()));
        const Partition partition = partition_from_call(call);
        (void)store.put(partition, target, e->header, e->payload, false);
        std::lock_guard g(st.mu);
        st.writes.push_back({Write::Copy, partition, target, 0});
      } else {
        pbst::ItemStatus status;
        item_status(&status, *failure);
        // The status field is written on failure alone; an answer without it means that the copy
        // was taken.
        put_len(3, status.SerializeAsString());
      }
      peer->write(out);
    };
    server_.stream(kStorage + "Copy", std::move(script));
  }
}

}  // namespace vorn::testing
