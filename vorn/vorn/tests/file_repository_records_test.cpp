/*
 * Checks how the text of repository event records is read: which JSON is accepted, the form it is
 * written back in, and the exact error text when it is refused. One test feeds a table of small
 * inputs, built from the string pieces at the top, to a shared runner one by one. The other looks
 * up table rows by event name and compares their text form with a fixed copy, then makes sure each
 * variant index has a row. The two tests share no changing state and can run in either order. A
 * change to a record's key, field order or kind therefore shows up in the fixed rows, and often in
 * the cases as well.
 */
#include <gtest/gtest.h>

#include "event_case_run.hpp"

#include <string>
#include <utility>
#include <vector>

#include "vorn/event/codec.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/event/file_repository_rows.hpp"

namespace ve = vorn::event;
namespace vb = vorn::base;
using namespace event_cases;

namespace {

// Stands in for a field of kind hash: 64 hex digits, which is 32 bytes. The length matters,
// because an id has half as many digits and the two are not interchangeable. The letter differs
// from the digit used for ids, so a failing comparison shows at a glance which of the two kinds
// landed in the wrong place.
const std::string kH = std::string(64, 'a');
// Stands in for a field of kind id: 32 hex digits, or 16 bytes. The digit count has to be even,
// since two digits make one byte. A layerStagedEntry case below builds the same text with 31
// digits and expects the error "Odd number of digits".
const std::string kI = std::string(32, '1');
// The context half that an address gets when the input gives a hash alone. An address given as the
// 64 digits of kH is expected back as those digits, a "-" and these 32 zeros, 97 characters in
// all. It appears just in expected output, for repositoryStoreImmutableQuery and revisionDiffFile.
const std::string kZeroContext = std::string(32, '0');
// JSON text for a sixteen-byte instance id: the numbers 0 to 14 make fifteen elements and 255 is
// the sixteenth, so both ends of the byte range are read. In object form it is the value of
// "data". In sequence form it needs one more pair of brackets, because the id is itself a record
// whose single field is this array. A case with fifteen numbers expects "invalid length 15".
const std::string kSixteen = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
// The end of the error for an unknown action, joined on after "unknown variant `X`, ". The names
// are matched by case, so "Move" and "Keep" are refused although "move" and "keep" are accepted.
// The order of the names is part of the expected text, so reordering the set means changing this
// string. The staged state of a link has its own list, written out in its case.
const std::string kActions = "expected one of `keep`, `add`, `delete`, `move`, `copy`";

// Wraps text in double quotes to make a JSON string, without escaping anything. That is enough for
// its callers, which pass just hashes and ids made of hex digits. Text holding a quote or a
// backslash would give broken JSON here, so such input has to be written out by hand in the case.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// A link entry record with `tracking` and `linkNode` as given, in sequence form.
std::string link_entry(const std::string& link_node, const std::string& tracking) {
  // The two arguments go in as raw JSON, unquoted, so a caller can pass a value of the wrong kind
  // or size. With "1" and "true" the result is nine elements: id, 1, "l", 2, "s", id, true, hash,
  // 7. The places follow the linkEntry row, from link to flags, so a field added to or moved in
  // that row has to move here too. Passing "4294967296" as linkNode is one above the largest u32
  // and is refused.
  return "[" + q(kI) + "," + link_node + ",\"l\",2,\"s\"," + q(kI) + "," + tracking + "," + q(kH) +
         ",7]";
}
// The object form of what link_entry("1", "true") gives as a sequence. The linkInfo cases use it
// both inside the input and inside the expected output, so its keys must stay in row order, the
// order in which records are written back. It is joined from kI and kH while the program starts,
// and globals of one source file are set up from top to bottom, so it has to stay below them.
const std::string kLinkEntryRecord = R"({"link":")" + kI +
                                     R"(","linkNode":1,"linkPath":"l","sourceNode":2,)"
                                     R"("sourcePath":"s","branch":")" +
                                     kI + R"(","tracking":true,"revision":")" + kH +
                                     R"(","flags":7})";

// Builds the table for the first test. An entry holds the event name, the JSON to read and the
// expected result, where a result that opens with "! " is an error text and anything else is the
// record written back. A few entries add a fourth string, a second wording for sequences with too
// many elements. Written-back records are objects in row order whatever the input looked like:
// revisionHistory given with branch first comes back with repository first, and unknown keys such
// as "x" are gone.
std::vector<Case> cases() {
  // Expected output for a revisionRestoreFile whose input gives the action as {"move":null} and
  // carries an unknown key "extra". The action is written back as the plain name and the extra key
  // is dropped. The three flags are true or false here, unlike the 0 and 1 of revisionDiffFile,
  // because their kinds in the two rows differ.
  const std::string restore_file = R"({"path":"p","action":"move","size":3,"isFile":true,)"
                                   R"("isDirectory":false,"isModule":false})";
  // Starts with a comma and ends with the closing brace, so it has to follow an open object whose
  // last member has no comma after it. Both addresses are bare hashes without a context. Sharing
  // the tail leaves oldIsFile as the one thing that varies between three cases: 1 is accepted,
  // true is the wrong type and 256 is too large for a u8.
  const std::string diff_file_tail =
      R"(,"oldAddress":")" + kH + R"(","newAddress":")" + kH + R"(","fromPath":"f"})";
  // What the accepted head plus diff_file_tail is expected to become. The fields keep their
  // values, but each address grows from the 64 digits of the input to hash, "-" and zero context.
  // Comparing this string with the tail above shows that one difference.
  const std::string diff_file_out = R"({"path":"p","action":"copy","oldIsFile":1,"newIsFile":0,)"
                                    R"("oldAddress":")" +
                                    kH + "-" + kZeroContext + R"(","newAddress":")" + kH + "-" +
                                    kZeroContext + R"(","fromPath":"f"})";
  // Serves as both input and expected output for layerAdd and layerEntry, which is possible
  // because its keys are already in row order and it holds nothing to normalise. The sequence form
  // of layerEntry is expected to give the same text. The empty metadata is kept as "", while
  // leaving the key out is an error, so empty and absent are different things to the reader.
  const std::string layer = R"({"targetPath":"t","sourceRepository":")" + kI +
                            R"(","sourcePath":"s","metadata":"","revision":")" + kH + R"("})";
  // The first four of layerRemove's nine fields, ending in a comma so that "forced" can be put
  // right after it. There is no metadata key, since the layerRemove row has none; that is why the
  // layer string above can't be reused for this record.
  const std::string layer_remove_head = R"({"targetPath":"t","sourceRepository":")" + kI +
                                        R"(","sourcePath":"s","revision":")" + kH + R"(",)";
  // The last four fields of layerRemove, starting with a comma and closing the object. Head, one
  // "forced" member and this tail make 4 + 1 + 4 = 9 fields, the number the too-short sequence
  // case names in its error. With forced at 255 the text comes back unchanged, 256 is out of range
  // for a u8, and true is refused as a boolean.
  const std::string layer_remove_tail = R"(,"purged":0,"fileCount":1,"directoryCount":2,)"
                                        R"("modifiedCount":3})";
  // The four fields that linkChange and linkBranchCreate have in common, left open after the
  // comma. The fifth tells the two apart: action for the first, reused for the second. Giving one
  // record the other's last key yields "missing field", not a complaint about the stray key,
  // because unknown keys are skipped before the gap is reported.
  const std::string link_head = R"({"linkPath":"l","linkRepository":")" + kI + R"(","branch":")" +
                                kI + R"(","revision":")" + kH + R"(",)";
  // Some rules run through the entries. A number outside its kind's range is an "invalid value",
  // while a boolean or text in its place is an "invalid type". When several fields are missing,
  // the first in row order is named: revisionSyncFile without size and flagFile reports size. A
  // sequence that is too short names the struct and its field count, and one that is too long
  // reports trailing characters. The largest values, such as 18446744073709551615 for u64, must
  // come back digit for digit. Nested records may mix shapes, as the two matches of one
  // repositoryVerifyFragment do.
  return {
      // Ignored paths: both shapes, unknown and repeated keys, lengths.
      {"pathIgnore", R"({"path":"a/b"})", R"({"path":"a/b"})"},
      {"pathIgnore", R"(["a/b"])", R"({"path":"a/b"})"},
      {"pathIgnore", R"({"Path":"x","path":"a b/\u00e9"})", "{\"path\":\"a b/\xc3\xa9\"}"},
      {"pathIgnore", R"({"path":"a","path":"b"})", "! duplicate field `path`"},
      {"pathIgnore", R"({})", "! missing field `path`"},
      {"pathIgnore", R"([])",
       "! invalid length 0, expected struct VornPathIgnoreEventData with 1 element"},
      {"pathIgnore", R"(["a","b"])", "! trailing characters",
       "invalid length 2, expected 1 element in sequence"},
      {"metadataClearRevision", "[" + q(kH) + "]", R"({"revision":")" + kH + R"("})"},
      // Repository identity and instances.
      {"repositoryData",
       R"({"remoteUrl":"u","id":")" + kI + R"(","name":"n","description":"d","defaultBranch":")" +
           kI + R"(","defaultBranchName":"main","creator":"c","created":"5"})",
       "! invalid type: string \"5\", expected u64"},
      {"repositoryListEntry", "[" + q(kI) + ",\"n\"]", R"({"id":")" + kI + R"(","name":"n"})"},
      {"repositoryInstance",
       R"({"instanceId":{"data":)" + kSixteen + R"(},"path":"/w","branchName":"main","branch":")" +
           kI + R"(","revision":")" + kH + R"(","stale":true})",
       "! invalid type: boolean `true`, expected u8"},
      {"repositoryInstance",
       "[[" + kSixteen + R"(],"/w","main",")" + kI + R"(",")" + kH + R"(",1])",
       R"({"instanceId":{"data":)" + kSixteen + R"(},"path":"/w","branchName":"main","branch":")" +
           kI + R"(","revision":")" + kH + R"(","stale":1})"},
      {"repositoryInstance",
       R"({"future":[1],"instanceId":{"data":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]},"path":"/w",)"
       R"("branchName":"","branch":")" +
           kI + R"(","revision":")" + kH + R"(","stale":0})",
       "! invalid length 15, expected an array of length 16"},
      // Verification.
      {"repositoryVerifyStateBegin", R"([0])", R"({"unused":0})"},
      {"repositoryVerifyStateBegin", R"({"unused":0,"unused":0})", "! duplicate field `unused`"},
      {"repositoryVerifyFragmentRemote", "[" + q(kH) + "," + q(kI) + ",1,0,\"e\"]",
       R"({"addressHash":")" + kH + R"(","addressContext":")" + kI +
           R"(","corrupted":1,"healed":0,"error":"e"})"},
      {"repositoryVerifyFragmentRemote", "[" + q(kH) + "," + q(kI) + ",true,0,\"e\"]",
       "! invalid type: boolean `true`, expected u8"},
      {"repositoryVerifyFragmentRemote", "[" + q(kH) + "," + q(kI) + ",1,256,\"e\"]",
       "! invalid value: integer `256`, expected u8"},
      // Status counts, immutable-store queries.
      {"repositoryStatusCount", R"([2,3])", R"({"directories":2,"files":3})"},
      {"repositoryStatusSummary", R"([1,2,3,4,5,6,7])",
       R"({"adds":1,"deletes":2,"modifies":3,"moves":4,"copies":5,"hashChecks":6,)"
       R"("mtimeMatches":7})"},
      {"repositoryStoreImmutableQuery",
       "[" + q(kH) + ",true,1,false,true,4294967295,2,18446744073709551615]",
       R"({"address":")" + kH + "-" + kZeroContext +
           R"(","remote":true,"status":1,"payload":false,"subfragment":true,"flags":4294967295,)"
           R"("payloadSize":2,"contentSize":18446744073709551615})"},
      {"repositoryStoreImmutableQuery", "[" + q(kH) + ",true,1,false,true,4294967296,2,3]",
       "! invalid value: integer `4294967296`, expected u32"},
      {"repositoryStoreImmutableQuery", "[" + q(kH) + ",1,1,false,true,1,2,3]",
       "! invalid type: integer `1`, expected a boolean"},
      // Revision info, diff, find, history, bisect.
      {"revisionInfo",
       R"({"repository":")" + kI + R"(","revision":")" + kH +
           R"(","revisionNumber":2,"parent":[")" + std::string(64, '0') + R"(",")" +
           std::string(64, '0') + R"("]})",
       R"({"repository":")" + kI + R"(","revision":")" + kH +
           R"(","revisionNumber":2,"parent":[")" + std::string(64, '0') + R"(",")" +
           std::string(64, '0') + R"("]})"},
      {"revisionInfo",
       R"({"repository":")" + kI + R"(","revision":")" + kH + R"(","revisionNumber":2,"parent":")" +
           kH + R"("})",
       "! invalid type: string \"" + kH + "\", expected an array of length 2"},
      {"revisionInfoDelta",
       R"({"path":"p","size":1,"action":{"move":null},"flagModify":true,"flagMerged":false,)"
       R"("flagFile":true})",
       R"({"path":"p","size":1,"action":"move","flagModify":true,"flagMerged":false,)"
       R"("flagFile":true})"},
      {"revisionInfoDelta",
       R"({"path":"p","size":1,"action":"Move","flagModify":true,"flagMerged":false,)"
       R"("flagFile":true})",
       "! unknown variant `Move`, " + kActions},
      {"revisionInfoDelta",
       R"({"path":"p","size":1,"action":"move","flagModify":true,"flagMerged":false,)"
       R"("flagFile":1})",
       "! invalid type: integer `1`, expected a boolean"},
      {"revisionDiffFile",
       R"({"path":"p","action":"copy","oldIsFile":1,"newIsFile":0)" + diff_file_tail,
       diff_file_out},
      {"revisionDiffFile",
       R"({"path":"p","action":"copy","oldIsFile":true,"newIsFile":0)" + diff_file_tail,
       "! invalid type: boolean `true`, expected u8"},
      {"revisionDiffFile",
       R"({"path":"p","action":"copy","oldIsFile":256,"newIsFile":0)" + diff_file_tail,
       "! invalid value: integer `256`, expected u8"},
      {"revisionDiffFile",
       R"({"path":"p","action":"copy","oldIsFile":1,"newIsFile":0,"oldAddress":")" + kH +
           R"(","newAddress":")" + kH + R"("})",
       "! missing field `fromPath`"},
      {"revisionDiffFile",
       R"({"path":"p","oldIsFile":1,"oldAddress":")" + kH + R"(","newAddress":")" + kH +
           R"(","fromPath":""})",
       "! missing field `action`"},
      {"revisionFind", R"([])",
       "! invalid length 0, expected struct VornRevisionFindEventData with 1 element"},
      {"revisionFind", "[" + q(kH) + "," + q(kH) + "]", "! trailing characters",
       "invalid length 2, expected 1 element in sequence"},
      {"revisionHistory", R"({"branch":")" + kI + R"(","repository":")" + kI + R"(","x":{"y":[]}})",
       R"({"repository":")" + kI + R"(","branch":")" + kI + R"("})"},
      {"revisionHistory", "[" + q(kI) + "," + q(kI) + "]",
       R"({"repository":")" + kI + R"(","branch":")" + kI + R"("})"},
      {"revisionHistoryEntry", R"({"revision":")" + kH + R"(","revisionNumber":1})",
       "! missing field `parent`"},
      {"revisionHistoryEntry", "[" + q(kH) + ",1]",
       "! invalid length 2, expected struct VornRevisionHistoryEntryEventData with 3 elements"},
      {"revisionBisect",
       R"({"startRevisionNumber":1,"targetRevisionNumber":2,"endRevisionNumber":3,"done":1})",
       "! invalid type: integer `1`, expected a boolean"},
      {"revisionBisect", R"([1,2,3,true])",
       R"({"startRevisionNumber":1,"targetRevisionNumber":2,"endRevisionNumber":3,"done":true})"},
      // Restore.
      {"revisionRestoreFileBegin", R"([12])", R"({"count":12})"},
      {"revisionRestoreFileBegin", R"([])",
       "! invalid length 0, expected struct VornRevisionRestoreFileBeginEventData with 1 element"},
      {"revisionRestoreFileBegin", R"({"count":-1})",
       "! invalid value: integer `-1`, expected usize"},
      {"revisionRestoreFile",
       R"({"path":"p","action":{"move":null},"size":3,"isFile":true,"isDirectory":false,)"
       R"("isModule":false,"extra":1})",
       restore_file},
      {"revisionRestoreFile",
       R"({"path":"p","action":"Move","size":3,"isFile":true,"isDirectory":false,"isModule":false})",
       "! unknown variant `Move`, " + kActions},
      {"revisionRestoreFile",
       R"({"path":"p","action":"move","size":3,"isFile":true,"isDirectory":false})",
       "! missing field `isModule`"},
      {"revisionRestoreFile", R"({"path":"p","action":"move","isFile":true,"isDirectory":false})",
       "! missing field `size`"},
      {"revisionRestoreFragmentProgress", R"([3,8])", R"({"complete":3,"count":8})"},
      // Resolve and sync.
      {"revisionResolve",
       R"({"repository":")" + kI + R"(","branch":")" + kI +
           R"(","revision":"","revisionNumber":12,"remote":0,"local":1,"later":[1,{}]})",
       R"({"repository":")" + kI + R"(","branch":")" + kI +
           R"(","revision":"","revisionNumber":12,"remote":0,"local":1})"},
      {"revisionResolve",
       R"({"repository":")" + kI + R"(","branch":")" + kI +
           R"(","revision":null,"revisionNumber":12,"remote":0,"local":1})",
       "! invalid type: unit value, expected a string"},
      {"revisionSyncRevision", "[" + q(kI) + "," + q(kH) + ",4,true]",
       "! invalid length 4, expected struct VornRevisionSyncRevisionEventData with 5 elements"},
      {"revisionSyncRevision", "[" + q(kI) + "," + q(kH) + ",4,true,false]",
       R"({"branch":")" + kI + R"(","revision":")" + kH +
           R"(","revisionNumber":4,"flagMerge":true,"flagConflict":false})"},
      {"dependencyResolveBegin", R"({"rootCount":2})", R"({"rootCount":2})"},
      {"dependencyResolveEnd", R"([1])", R"({"resolvedCount":1})"},
      // Stage and unstage revisions.
      {"fileStageRevision", "[" + q(kI) + "," + q(kH) + "]",
       R"({"repository":")" + kI + R"(","revision":")" + kH + R"("})"},
      {"fileUnstageBegin", R"({})", "! missing field `pathCount`"},
      {"fileUnstageBegin", R"({"pathCount":18446744073709551615})",
       R"({"pathCount":18446744073709551615})"},
      {"fileUnstageBegin", R"({"pathCount":2.5})",
       "! invalid type: floating point `2.5`, expected usize"},
      // Layers.
      {"layerAdd", layer, layer},
      {"layerEntry", layer, layer},
      {"layerEntry", "[\"t\"," + q(kI) + ",\"s\",\"\"," + q(kH) + "]", layer},
      {"layerAdd",
       R"({"targetPath":"t","sourceRepository":")" + kI + R"(","sourcePath":"s","revision":")" +
           kH + R"("})",
       "! missing field `metadata`"},
      {"layerEntry",
       R"({"targetPath":"t","targetPath":"t","sourceRepository":")" + kI +
           R"(","sourcePath":"s","metadata":"","revision":")" + kH + R"("})",
       "! duplicate field `targetPath`"},
      {"layerRemove", layer_remove_head + R"("forced":255)" + layer_remove_tail,
       layer_remove_head + R"("forced":255)" + layer_remove_tail},
      {"layerRemove", layer_remove_head + R"("forced":true)" + layer_remove_tail,
       "! invalid type: boolean `true`, expected u8"},
      {"layerRemove", layer_remove_head + R"("forced":256)" + layer_remove_tail,
       "! invalid value: integer `256`, expected u8"},
      {"layerRemove", "[\"t\"," + q(kI) + ",\"s\"," + q(kH) + ",0,0,1,2]",
       "! invalid length 8, expected struct VornLayerRemoveEventData with 9 elements"},
      {"layerStagedEntry",
       R"({"targetPath":"t","sourceRepository":")" + kI +
           R"(","revision":"x","stagedFileCount":4})",
       R"({"targetPath":"t","sourceRepository":")" + kI + R"(","stagedFileCount":4})"},
      {"layerStagedEntry",
       R"({"targetPath":"t","sourceRepository":")" + std::string(31, '1') +
           R"(","stagedFileCount":4})",
       "! Odd number of digits"},
      {"layerStagedEntry",
       R"({"targetPath":"t","sourceRepository":")" + kI + R"(","stagedFileCount":"4"})",
       "! invalid type: string \"4\", expected u64"},
      // Links.
      {"linkInfo", "[" + link_entry("1", "true") + "," + q(kH) + ",\"added\",3]",
       R"({"entry":)" + kLinkEntryRecord + R"(,"remoteRevision":")" + kH +
           R"(","stagedState":"added","stagedFileCount":3})"},
      {"linkInfo",
       R"({"entry":)" + kLinkEntryRecord + R"(,"remoteRevision":")" + kH +
           R"(","stagedState":{"modified":null},"stagedFileCount":3})",
       R"({"entry":)" + kLinkEntryRecord + R"(,"remoteRevision":")" + kH +
           R"(","stagedState":"modified","stagedFileCount":3})"},
      {"linkInfo", "[" + link_entry("1", "true") + "," + q(kH) + ",\"Added\",3]",
       "! unknown variant `Added`, expected one of `none`, `added`, `removed`, `modified`"},
      {"linkInfo",
       "[[" + q(kI) + ",1,\"l\",2,\"s\"," + q(kI) + ",true," + q(kH) + "]," + q(kH) +
           ",\"added\",3]",
       "! invalid length 8, expected struct VornLinkEntryEventData with 9 elements"},
      {"linkInfo", R"({"remoteRevision":")" + kH + R"(","stagedState":"none","stagedFileCount":0})",
       "! missing field `entry`"},
      {"linkInfo", "[null," + q(kH) + ",\"none\",0]",
       "! invalid type: unit value, expected struct VornLinkEntryEventData"},
      {"linkEntry", link_entry("4294967295", "true"),
       R"({"link":")" + kI +
           R"(","linkNode":4294967295,"linkPath":"l","sourceNode":2,)"
           R"("sourcePath":"s","branch":")" +
           kI + R"(","tracking":true,"revision":")" + kH + R"(","flags":7})"},
      {"linkEntry", link_entry("4294967296", "true"),
       "! invalid value: integer `4294967296`, expected u32"},
      {"linkEntry", link_entry("1", "1"), "! invalid type: integer `1`, expected a boolean"},
      {"linkChange", link_head + R"("action":"delete"})", link_head + R"("action":"delete"})"},
      {"linkChange", link_head + R"("action":"remove"})",
       "! unknown variant `remove`, " + kActions},
      {"linkChange", link_head + R"("reused":false})", "! missing field `action`"},
      {"linkBranchCreate", link_head + R"("reused":false})", link_head + R"("reused":false})"},
      {"linkBranchCreate", link_head + R"("action":"add"})", "! missing field `reused`"},
      // Lock files.
      {"lockFileAcquireBegin", R"({"count":1,"ignored":255})", R"({"count":1,"ignored":255})"},
      {"lockFileAcquireBegin", R"({"count":1,"ignored":256})",
       "! invalid value: integer `256`, expected u8"},
      {"lockFileAcquireBegin", R"({"count":1,"ignored":true})",
       "! invalid type: boolean `true`, expected u8"},
      {"lockFileReleaseBegin", R"([3,0])", R"({"count":3,"notFound":0})"},
      {"lockFileReleaseBegin", R"([3])",
       "! invalid length 1, expected struct VornLockFileReleaseBeginEventData with 2 elements"},
      {"lockFileQuery", R"({"lockedAt":5,"owner":"o","path":"p","branch":")" + kI + R"("})",
       R"({"branch":")" + kI + R"(","path":"p","owner":"o","lockedAt":5})"},
      {"lockFileQuery", R"({"lockedAt":5,"owner":"o","path":"p"})", "! missing field `branch`"},
      {"lockFileAcquire", R"([])",
       "! invalid length 0, expected struct VornLockFileAcquireEventData with 1 element"},
      {"lockFileAcquire", R"({"path":"p","why":"x"})", R"({"path":"p"})"},
      {"lockFileStatusBegin", R"([9])", R"({"count":9})"},
      {"lockFileQueryBegin", R"({"count":-1})", "! invalid value: integer `-1`, expected u64"},
      // Dependencies of files.
      {"fileDependencyAddBegin", R"({"pathCount":2,"dependencyCount":3})",
       R"({"pathCount":2,"dependencyCount":3})"},
      {"fileDependencyRemoveBegin", R"([2,3])", R"({"pathCount":2,"dependencyCount":3})"},
      {"fileDependencyRemoveBegin", R"({"pathCount":"2","dependencyCount":3})",
       "! invalid type: string \"2\", expected u64"},
      {"fileDependencyAddEntry", R"({"path":"p","dependency":"d","tags":[]})",
       R"({"path":"p","dependency":"d","tags":[]})"},
      {"fileDependencyAddEntry", R"({"path":"p","dependency":"d","tags":null})",
       "! invalid type: unit value, expected a sequence"},
      {"fileDependencyAddEntry", R"({"path":"p","dependency":"d"})", "! missing field `tags`"},
      {"fileDependencyListEntry", R"(["p",["a","b"],1])",
       R"({"path":"p","tags":["a","b"],"depth":1})"},
      {"fileDependencyListEntry", R"(["p",["a","b"]])",
       "! invalid length 2, expected struct VornFileDependencyListEntryEventData with 3 elements"},
      {"fileDependencyListEntry", R"(["p",[],4294967295])",
       R"({"path":"p","tags":[],"depth":4294967295})"},
      {"fileDependencyListEntry", R"(["p",[],4294967296])",
       "! invalid value: integer `4294967296`, expected u32"},
      {"fileDependencyListEntry", R"(["p",[],1.5])",
       "! invalid type: floating point `1.5`, expected u32"},
      {"fileDependencyAddEnd", R"({"removedCount":1})", "! missing field `addedCount`"},
      {"fileDependencyRemoveEnd", R"({"addedCount":1})", "! missing field `removedCount`"},
      {"fileDependencyListFileEnd", R"({"path":"a","path":"b"})", "! duplicate field `path`"},
      {"fileDependencyListFileEnd", R"({"path":""})", R"({"path":""})"},
      // Clone records.
      {"repositoryCloneBegin", "[" + q(kI) + ",\"main\"," + q(kH) + ",\"/w\"]",
       R"({"repository":")" + kI + R"(","branch":"main","revision":")" + kH + R"(","path":"/w"})"},
      {"repositoryCloneBegin", "[" + q(kI) + ",\"main\"," + q(kH) + "]",
       "! invalid length 3, expected struct VornRepositoryCloneBeginEventData with 4 elements"},
      {"repositoryCloneEnd", R"({"branch":"main","revision":")" + kH + R"("})",
       "! missing field `count`"},
      {"repositoryCloneEnd", R"({"revision":")" + kH + R"("})", "! missing field `branch`"},
      {"repositoryCloneProgress",
       R"({"count":{"fileComplete":1,"fileRetain":2,"fileReplace":3,"fileCount":4,)"
       R"("fileInflight":5,"bytesTransferred":7,"bytesTotal":8,"discoveryComplete":true}})",
       "! missing field `fragmentInflight`"},
      {"repositoryCloneProgress", R"({"count":[1,2,3,4,5,6,7,8,true],"later":{"x":1}})",
       R"({"count":{"fileComplete":1,"fileRetain":2,"fileReplace":3,"fileCount":4,)"
       R"("fileInflight":5,"fragmentInflight":6,"bytesTransferred":7,"bytesTotal":8,)"
       R"("discoveryComplete":true}})"},
      // Verification of fragments.
      {"repositoryVerifyFragment", "[" + q(kH) + ",1,2,\"i\",3,4,3,[],\"\"]",
       R"({"hash":")" + kH +
           R"(","groupIndex":1,"bucketIndex":2,"indexPath":"i","entryCount":3,)"
           R"("packfileEntryCount":4,"matchCount":3,"matches":[],"error":""})"},
      {"repositoryVerifyFragment",
       "[" + q(kH) + ",1,2,\"i\",3,4,2,[[1,2," + q(kI) + "," + q(kH) + "," + q(kI) +
           R"(,3,4,18446744073709551615,6,7,8],{"slot":9,"index":2,"repository":")" + kI +
           R"(","addressHash":")" + kH + R"(","addressContext":")" + kI +
           R"(","flags":3,"sizePayload":4,"sizeContent":5,"packOffset":6,"packFile":7,)"
           R"("lastAccess":8}],""])",
       R"({"hash":")" + kH +
           R"(","groupIndex":1,"bucketIndex":2,"indexPath":"i","entryCount":3,)"
           R"("packfileEntryCount":4,"matchCount":2,"matches":[{"slot":1,"index":2,"repository":")" +
           kI + R"(","addressHash":")" + kH + R"(","addressContext":")" + kI +
           R"(","flags":3,"sizePayload":4,"sizeContent":18446744073709551615,"packOffset":6,)"
           R"("packFile":7,"lastAccess":8},{"slot":9,"index":2,"repository":")" +
           kI + R"(","addressHash":")" + kH + R"(","addressContext":")" + kI +
           R"(","flags":3,"sizePayload":4,"sizeContent":5,"packOffset":6,"packFile":7,)"
           R"("lastAccess":8}],"error":""})"},
      {"repositoryVerifyFragment", "[" + q(kH) + ",1,2,\"i\",3,4,0,null,\"\"]",
       "! invalid type: unit value, expected a sequence"},
      {"repositoryVerifyFragment",
       "[" + q(kH) + ",1,2,\"i\",3,4,2,[[1,2," + q(kI) + "," + q(kH) + "," + q(kI) +
           ",3,4,5,6,7,8],{\"slot\":9}],\"\"]",
       "! missing field `index`"},
      {"repositoryVerifyFragment", "[" + q(kH) + ",1,2,\"i\",3,4,0]",
       "! invalid length 7, expected struct VornRepositoryVerifyFragmentEventData with 9 elements"},
      {"repositoryVerifyFragmentMatch",
       "[-1,2," + q(kI) + "," + q(kH) + "," + q(kI) + ",3,4,5,6,7,8]",
       "! invalid value: integer `-1`, expected u32"},
      {"repositoryVerifyFragmentMatch",
       "[1,2," + q(kI) + "," + q(kH) + "," + q(kI) + ",3,4,5,4294967296,7,8]",
       "! invalid value: integer `4294967296`, expected u32"},
      // Dependency resolution.
      {"dependencyResolveItem", R"({"tags":[],"target":"t","source":"s"})",
       R"({"source":"s","target":"t","tags":[]})"},
      {"dependencyResolveItem", R"({"source":"s","target":"t","tags":"a"})",
       "! invalid type: string \"a\", expected a sequence"},
      {"dependencyResolveItem", R"({"source":"s","target":"t"})", "! missing field `tags`"},
      // Sync records.
      {"revisionSyncFile", R"({"path":"p","size":1,"action":{"keep":null},"flagFile":1})",
       R"({"path":"p","size":1,"action":"keep","flagFile":1})"},
      {"revisionSyncFile", R"({"path":"p","size":1,"action":"Keep","flagFile":1})",
       "! unknown variant `Keep`, " + kActions},
      {"revisionSyncFile", R"({"path":"p","size":1,"action":"keep"})",
       "! missing field `flagFile`"},
      {"revisionSyncFile", R"({"path":"p","action":"keep"})", "! missing field `size`"},
      {"revisionSyncTarget",
       "[\"\"," + q(kI) + "," + q(kI) + ",\"main\"," + q(kH) + ",1," + q(kH) + ",2,true,1]",
       "! invalid type: boolean `true`, expected u8"},
      {"revisionSyncProgress", R"([-1,0,0,0,0,0,0,0,false])",
       "! invalid value: integer `-1`, expected usize"},
      {"revisionSyncProgress", R"([0,0,0,0,0,0,-1,0,false])",
       "! invalid value: integer `-1`, expected u64"},
  };
}

// Each Part's edge cases of these records, as whole messages in the three shapes.
TEST(FileRepositoryRecords, EdgeCasesAgreeOnEveryPath) {
  // The vector that cases() returns is a temporary, but a range loop keeps it alive until the loop
  // ends, so the reference to each entry stays valid. Calling cases() once here also means the
  // strings are joined a single time for the whole test.
  for (const Case& c : cases()) {
    // Adds the event name and the input to each failure reported until the end of this pass of the
    // loop. The checks happen inside run(), where a failure alone would point at the helper and
    // not at the entry. The name by itself is not enough to find it, since one event has several
    // entries; pathIgnore alone has seven.
    SCOPED_TRACE(c.tag + " " + c.data);
    // The runner is found through the using-directive for event_cases. A fatal assertion inside a
    // called function returns from that function alone, so the loop would still go on to the next
    // case and one run can report several broken entries.
    run(c);
  }
}

// The rows as the record tables give them: a key, an order or a kind changed by mistake shows
// here. Every variant of the table now has a row.
TEST(FileRepositoryRecords, GoldenRows) {
  // Each pair is an event name and the text its row should give: the struct name, a colon, then
  // key and kind for each field. The order of the pairs has no effect, as rows are looked up by
  // name, but the order of fields within a text is compared. That also pins fields whose cases
  // give both the same value, such as repository and branch in revisionHistory. The kind "set"
  // stands without its names, so a changed name in a set does not show in this list.
  const std::vector<std::pair<std::string_view, std::string>> golden = {
      {"fileStageRevision", "VornFileStageRevisionEventData: repository id, revision hash"},
      {"fileUnstageBegin", "VornFileUnstageBeginEventData: pathCount usize"},
      {"fileUnstageRevision", "VornFileUnstageRevisionEventData: repository id, revision hash"},
      {"layerAdd",
       "VornLayerAddEventData: targetPath text, sourceRepository id, sourcePath text, metadata "
       "text, revision hash"},
      {"layerEntry",
       "VornLayerEntryEventData: targetPath text, sourceRepository id, sourcePath text, metadata "
       "text, revision hash"},
      {"layerRemove",
       "VornLayerRemoveEventData: targetPath text, sourceRepository id, sourcePath text, revision "
       "hash, forced u8, purged u8, fileCount u64, directoryCount u64, modifiedCount u64"},
      {"layerStagedEntry",
       "VornLayerStagedEntryEventData: targetPath text, sourceRepository id, stagedFileCount u64"},
      {"linkBranchCreate",
       "VornLinkBranchCreateEventData: linkPath text, linkRepository id, branch id, revision hash, "
       "reused bool"},
      {"linkChange",
       "VornLinkChangeEventData: linkPath text, linkRepository id, branch id, revision hash, "
       "action set"},
      {"linkEntry",
       "VornLinkEntryEventData: link id, linkNode u32, linkPath text, sourceNode u32, sourcePath "
       "text, branch id, tracking bool, revision hash, flags u32"},
      {"linkInfo",
       "VornLinkInfoEventData: entry record, remoteRevision hash, stagedState set, stagedFileCount "
       "u64"},
      {"lockFileAcquireBegin", "VornLockFileAcquireBeginEventData: count u64, ignored u8"},
      {"lockFileAcquire", "VornLockFileAcquireEventData: path text"},
      {"lockFileStatusBegin", "VornLockFileStatusBeginEventData: count u64"},
      {"lockFileQueryBegin", "VornLockFileQueryBeginEventData: count u64"},
      {"lockFileQuery",
       "VornLockFileQueryEventData: branch id, path text, owner text, lockedAt u64"},
      {"lockFileReleaseBegin", "VornLockFileReleaseBeginEventData: count u64, notFound u8"},
      {"lockFileRelease", "VornLockFileReleaseEventData: path text"},
      {"metadataClearFile", "VornMetadataClearFileEventData: path text"},
      {"metadataClearRevision", "VornMetadataClearRevisionEventData: revision hash"},
      {"pathIgnore", "VornPathIgnoreEventData: path text"},
      {"dependencyResolveBegin", "VornDependencyResolveBeginEventData: rootCount u64"},
      {"dependencyResolveEnd", "VornDependencyResolveEndEventData: resolvedCount u64"},
      {"repositoryData",
       "VornRepositoryDataEventData: remoteUrl text, id id, name text, description text, "
       "defaultBranch id, defaultBranchName text, creator text, created u64"},
      {"repositoryConfigGet", "VornRepositoryConfigGetEventData: key text, value text"},
      {"repositoryListEntry", "VornRepositoryListEntryEventData: id id, name text"},
      {"repositoryInstance",
       "VornRepositoryInstanceEventData: instanceId record, path text, branchName text, branch id, "
       "revision hash, stale u8"},
      {"repositoryVerifyStateBegin", "VornRepositoryVerifyStateBeginEventData: unused u32"},
      {"repositoryVerifyStateEnd", "VornRepositoryVerifyStateEndEventData: healedStagedState hash"},
      {"repositoryVerifyFragmentRemote",
       "VornRepositoryVerifyFragmentRemoteEventData: addressHash hash, addressContext id, "
       "corrupted u8, healed u8, error text"},
      {"repositoryStatusCount", "VornRepositoryStatusCountEventData: directories u64, files u64"},
      {"repositoryStatusSummary",
       "VornRepositoryStatusSummaryEventData: adds u64, deletes u64, modifies u64, moves u64, "
       "copies u64, hashChecks u64, mtimeMatches u64"},
      {"repositoryStoreImmutableQuery",
       "VornRepositoryStoreImmutableQueryEventData: address address, remote bool, status u32, "
       "payload bool, subfragment bool, flags u32, payloadSize u32, contentSize u64"},
      {"revisionInfo",
       "VornRevisionInfoEventData: repository id, revision hash, revisionNumber u64, parent "
       "parents"},
      {"revisionInfoDelta",
       "VornRevisionInfoDeltaEventData: path text, size u64, action set, flagModify bool, "
       "flagMerged bool, flagFile bool"},
      {"revisionDiffFile",
       "VornRevisionDiffFileEventData: path text, action set, oldIsFile u8, newIsFile u8, "
       "oldAddress address, newAddress address, fromPath text"},
      {"revisionFind", "VornRevisionFindEventData: signature hash"},
      {"revisionHistory", "VornRevisionHistoryEventData: repository id, branch id"},
      {"revisionHistoryEntry",
       "VornRevisionHistoryEntryEventData: revision hash, revisionNumber u64, parent parents"},
      {"revisionRestoreFileBegin", "VornRevisionRestoreFileBeginEventData: count usize"},
      {"revisionRestoreFile",
       "VornRevisionRestoreFileEventData: path text, action set, size u64, isFile bool, "
       "isDirectory bool, isModule bool"},
      {"revisionRestoreFileEnd", "VornRevisionRestoreFileEndEventData: count usize"},
      {"revisionRestoreFragmentBegin", "VornRevisionRestoreFragmentBeginEventData: fragments u64"},
      {"revisionRestoreFragmentProgress",
       "VornRevisionRestoreFragmentProgressEventData: complete u64, count u64"},
      {"revisionRestoreFragmentEnd", "VornRevisionRestoreFragmentEndEventData: fragments u64"},
      {"revisionRestoreRevision",
       "VornRevisionRestoreRevisionEventData: revision hash, revisionNumber u64"},
      {"revisionRestoreSyncBegin", "VornRevisionRestoreSyncBeginEventData: count usize"},
      {"revisionRestoreSyncEnd", "VornRevisionRestoreSyncEndEventData: count usize"},
      {"revisionResolve",
       "VornRevisionResolveEventData: repository id, branch id, revision text, revisionNumber u64, "
       "remote u8, local u8"},
      {"revisionSyncRevision",
       "VornRevisionSyncRevisionEventData: branch id, revision hash, revisionNumber u64, flagMerge "
       "bool, flagConflict bool"},
      {"revisionBisect",
       "VornRevisionBisectEventData: startRevisionNumber u64, targetRevisionNumber u64, "
       "endRevisionNumber u64, done bool"},
      // The server notification, shared-store, link-staging, storage, mutable-store,
      // maintenance and revision-tree records.
      {"revisionSyncProgress",
       "VornRevisionSyncProgressEventData: fileUpdate usize, fileUpdateTotal usize, fileDelete "
       "usize, fileDeleteTotal usize, fileAutomerge usize, fileConflict usize, bytesUpdate u64, "
       "bytesUpdateTotal u64, discoveryComplete bool"},
      {"notificationBranchCreated", "VornNotificationBranchCreatedEventData: branch id"},
      {"notificationBranchDeleted", "VornNotificationBranchDeletedEventData: branch id"},
      {"notificationBranchPushed",
       "VornNotificationBranchPushedEventData: revision hash, revisionNumber u64, branch id, "
       "userId text"},
      {"notificationResourceLocked",
       "VornNotificationResourceLockedEventData: userId text, branch id, paths texts"},
      {"notificationResourceUnlocked",
       "VornNotificationResourceUnlockedEventData: userId text, branch id, paths texts"},
      {"notificationSubscribed", "VornNotificationSubscribedEventData: repository id"},
      {"notificationUnsubscribed", "VornNotificationUnsubscribedEventData: repository id"},
      {"sharedStoreCreate", "VornSharedStoreCreateEventData: path text"},
      {"sharedStoreInfo",
       "VornSharedStoreInfoEventData: useAutomatically u8, remoteUrls texts, paths texts, exists "
       "bytes"},
      {"linkStagedEntry",
       "VornLinkStagedEntryEventData: path text, repository id, stagedFileCount u64"},
      {"storageOpened", "VornStorageOpenedEventData: handleId u64"},
      {"storagePutItemComplete",
       "VornStoragePutItemCompleteEventData: id u64, address address, errorCode set, storedLocal "
       "u8, storedRemote u8"},
      {"storageGetHeader",
       "VornStorageGetHeaderEventData: id u64, address address, sizeContent u64"},
      {"storageGetData",
       "VornStorageGetDataEventData: id u64, address address, offset u64, bytes view"},
      {"storageGetItemComplete",
       "VornStorageGetItemCompleteEventData: id u64, address address, errorCode set"},
      {"storageGetMetadataItemComplete",
       "VornStorageGetMetadataItemCompleteEventData: id u64, address address, fragment record, "
       "errorCode set"},
      {"storageCopyItemComplete",
       "VornStorageCopyItemCompleteEventData: id u64, sourcePartition id, targetPartition id, "
       "sourceAddress address, targetContext id, errorCode set"},
      {"storageObliterateItemComplete",
       "VornStorageObliterateItemCompleteEventData: id u64, address address, localSuccess u8, "
       "remoteSuccess u8, localSkipped u8, remoteSkipped u8, errorCode set"},
      {"storageUploadItemComplete",
       "VornStorageUploadItemCompleteEventData: id u64, address address, alreadyDurable u8, "
       "errorCode set"},
      {"storageMutableLoadItemComplete",
       "VornStorageMutableLoadItemCompleteEventData: id u64, value hash, errorCode set"},
      {"storageMutableStoreItemComplete",
       "VornStorageMutableStoreItemCompleteEventData: id u64, errorCode set"},
      {"storageMutableCompareAndSwapItemComplete",
       "VornStorageMutableCompareAndSwapItemCompleteEventData: id u64, previous hash, errorCode "
       "set"},
      {"storageMutableListEntry",
       "VornStorageMutableListEntryEventData: id u64, key hash, value hash"},
      {"storageMutableListItemComplete",
       "VornStorageMutableListItemCompleteEventData: id u64, errorCode set"},
      {"evictionBegin", "VornEvictionBeginEventData: targetFragments u64"},
      {"evictionProgress", "VornEvictionProgressEventData: evicted u64"},
      {"evictionEnd", "VornEvictionEndEventData: totalEvicted u64"},
      {"compactionBegin", "VornCompactionBeginEventData: targetBytes u64"},
      {"compactionProgress", "VornCompactionProgressEventData: compactedBytes u64"},
      {"compactionEnd", "VornCompactionEndEventData: totalCompactedBytes u64"},
      {"revisionTreeLoaded", "VornRevisionTreeLoadedEventData: handleId u64"},
      {"revisionTreeResolvePathComplete",
       "VornRevisionTreeResolvePathCompleteEventData: id u64, nodeId u32, repository id, revision "
       "hash, errorCode set"},
      {"revisionTreeChild",
       "VornRevisionTreeChildEventData: id u64, nodeId u32, name text, parentId u32, kind u32, "
       "stagedAction u32, mode u16, size u64, address address, errorCode set"},
      {"revisionTreeNodeInfo",
       "VornRevisionTreeNodeInfoEventData: id u64, nodeId u32, repository id, revision hash, name "
       "text, parentId u32, kind u32, stagedAction u32, mode u16, size u64, address address, "
       "fileId id, errorCode set"},
      {"revisionTreeNodePath",
       "VornRevisionTreeNodePathEventData: id u64, repository id, revision hash, path text, "
       "errorCode set"},
      {"revisionTreeAddComplete",
       "VornRevisionTreeAddCompleteEventData: entryId u64, nodeId u32, errorCode set"},
      {"revisionTreeDeleteComplete",
       "VornRevisionTreeDeleteCompleteEventData: entryId u64, nodeCount u64, errorCode set"},
      {"revisionTreeModifyComplete",
       "VornRevisionTreeModifyCompleteEventData: entryId u64, nodeId u32, errorCode set"},
      {"revisionTreeMoveComplete",
       "VornRevisionTreeMoveCompleteEventData: entryId u64, nodeId u32, errorCode set"},
      {"revisionTreeMetadataSetComplete",
       "VornRevisionTreeMetadataSetCompleteEventData: entryId u64, errorCode set"},
      {"revisionTreeMetadataGetComplete",
       "VornRevisionTreeMetadataGetCompleteEventData: entryId u64, key text, value tagged, "
       "errorCode set"},
      {"revisionTreeCommitComplete",
       "VornRevisionTreeCommitCompleteEventData: id u64, revisionHash hash, newTipHash hash, "
       "errorCode set"},
      {"revisionTreeCloseComplete",
       "VornRevisionTreeCloseCompleteEventData: id u64, errorCode set"},
      {"revisionTreeListChildrenBegin",
       "VornRevisionTreeListChildrenBeginEventData: id u64, repository id, revision hash, "
       "errorCode set"},
      {"revisionTreeInfo",
       "VornRevisionTreeInfoEventData: id u64, repository id, revision hash, parent parents, "
       "creationTimestamp i64, authorIdentity text, metadataKeyCount u32, errorCode set"},
      {"revisionTreeBatchComplete",
       "VornRevisionTreeBatchCompleteEventData: batchId u64, errorCode set"},
      {"revisionTreeMetadataClearComplete",
       "VornRevisionTreeMetadataClearCompleteEventData: entryId u64, removed u8, errorCode set"},
  };
  // The steps in the loop depend on each other: name to index, index to row, row to text. The
  // first two end the test when they fail, because the next step would have nothing to work on,
  // while a wrong text is recorded and the loop goes on.
  for (const auto& [variant, text] : golden) {
    // Rows are fetched by number, so the name has to be turned into its index first. These are the
    // same numbers that the last loop counts through, which lets that loop reach variants that
    // have no entry in the list above.
    auto index = ve::event_index(variant);
    // Must stay fatal, because the index is dereferenced on the next line and an unknown name
    // gives none. It leaves the whole test body, so after a misspelt or renamed event the
    // remaining rows and the checks below are not run. The event name is printed to show where it
    // stopped.
    ASSERT_TRUE(index) << variant;
    // Held as a pointer because a variant may lack a row, in which case the result is null; the
    // check on the next line has to come before any use of it.
    const ve::RecordRow* row = ve::event_row(*index);
    // Fatal for the same reason as the index check: the comparison that follows dereferences the
    // pointer, and a null one would crash the test program in place of reporting the event by
    // name.
    ASSERT_NE(row, nullptr) << variant;
    // Compares the whole text at once, so a renamed key, a swapped pair or a changed kind each
    // fail. If lockFileAcquireBegin listed ignored before count, its text would read "ignored u8,
    // count u64" and no longer match. The failure needs no added event name, since the expected
    // text starts with the struct's name.
    EXPECT_EQ(row_text(*row), text);
  }
  // Covers the variants from index 0 up to one below the count, including those without a golden
  // text, such as repositoryCloneBegin. A variant added without a row is caught here even if
  // nobody extends the list. The check is not fatal, so one run names each variant that lacks a
  // row. The names are read with the same index, so the name table has to follow the variants'
  // order.
  for (std::uint32_t i = 0; i < ve::kEventVariantCount; ++i)
    EXPECT_NE(ve::event_row(i), nullptr) << ve::kEventNames[i];
  // The row text of linkInfo says just "stagedState set", so the set's contents are checked
  // separately. Four matches the names in the error expected for "Added" above: none, added,
  // removed and modified. A fifth state would fail here and would also change that error text.
  EXPECT_EQ(ve::kStagedStateSet.names.size(), 4u);
  // Index 3 is the last of the four, so this fixes the position of "modified" as well as its
  // spelling. The same order appears in the expected error for an unknown staged state, and the
  // two have to change together.
  EXPECT_EQ(ve::kStagedStateSet.names[3], "modified");
}

}  // namespace
