/*
 * Checks that one event gives the same record or failure text whichever way its JSON message is
 * laid out, and that payloads sent by the revision library can be read with the same field tables.
 * Literal cases go through `run`, which builds three message forms and compares `outcome` with the
 * canonical text; random and mutated records widen this to whole tables of rows. The later tests
 * collect payloads from the library's emitters, decode them and write them again to compare bytes.
 * Decoded records that may hold texts or lists are released after their last check, by hand or by
 * `Scratch`.
 */
#include <gtest/gtest.h>

#include "event_case_run.hpp"

#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../vorn-revision/tests/own_global_path.hpp"
#include "testing/text_mutation.hpp"
#include "vorn-revision/commit/pipeline_metadata_events.hpp"
#include "vorn-revision/event_record_writers.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/file/reset_walk.hpp"
#include "vorn-revision/fs/realize.hpp"
#include "vorn-revision/progress_reporting.hpp"
#include "vorn-revision/repository/repository_status.hpp"
#include "vorn-revision/revision_helpers.hpp"
#include "vorn-revision/shared_store.hpp"
#include "vorn-revision/stage/stage_internal.hpp"
#include "vorn/call_end.hpp"
#include "vorn/event/branch_rows.hpp"
#include "vorn/event/codec.hpp"
#include "vorn/event/common_rows.hpp"
#include "vorn/event/envelope.hpp"
#include "vorn/event/file_rows.hpp"
#include "vorn/event/repository_rows.hpp"
#include "vorn/event/revision_writers.hpp"
#include "vorn/event/storage_rows.hpp"

namespace ve = vorn::event;
namespace vb = vorn::base;
using namespace event_cases;

namespace {

// Sixty-four hex digits, the text of a 32-byte hash. They are lower case because the codec writes
// hashes that way: a case below feeds 32 `A` and 32 `a` and expects this constant back. It can
// therefore stand both in a message and in an expected record, and `kHash.substr(1)` gives the 63
// digits for an odd-length failure.
const std::string kHash = std::string(64, 'a');
// What the encoder writes for an error detail whose members were all left out. The `complete`
// cases expect it when `error` is missing, is `{}` or is `[]`. An explicit `null` is refused, so a
// missing member and a null one are not the same to this codec.
const std::string kEmptyDetail = R"({"errorCode":0,"message":"","traceLocations":[]})";

// A status revision record with `flag` as its last field, as an object and as its values.
std::string status_revision_values(const std::string& flag) {
  // Values in an array are matched by position, so the order here is the row's own: 17 values with
  // `flag` last. `flag` goes in as raw JSON, so `1`, `true` and `256` reach the decoder unquoted.
  // One case cuts this text at its last comma to leave 16 values, which works as long as `flag`
  // holds no comma itself.
  const std::string id = std::string(32, '1');
  return "\"" + id + "\",\"" + id + "\",\"main\",\"" + kHash + "\",3,\"" + kHash + "\",\"" + kHash +
         "\",\"" + kHash + "\",\"" + kHash + "\",4,\"" + kHash + "\",5,1,0,1,1," + flag;
}
std::string status_revision(const std::string& flag) {
  // Members stand in the order the encoder writes them, so with a valid `flag` the same string
  // serves as input and as expected output. With `flag` as `1` it is also what the array form must
  // turn into; `true` and `256` make the record fail on its last field.
  const std::string id = std::string(32, '1');
  return R"({"repository":")" + id + R"(","branch":")" + id +
         R"(","branchName":"main","revision":")" + kHash + R"(","revisionNumber":3,)" +
         R"("revisionStaged":")" + kHash + R"(","revisionMerged":")" + kHash +
         R"(","revisionMergedParentBranch":")" + kHash + R"(","revisionLocal":")" + kHash +
         R"(","revisionLocalNumber":4,"revisionRemote":")" + kHash +
         R"(","revisionRemoteNumber":5,"isLocalAhead":1,"isRemoteAhead":0,)" +
         R"("remoteAvailable":1,"remoteAuthorized":1,"remoteBranchExist":)" + flag + "}";
}
// `action` and `type` are inserted as JSON, quotes included, so a case can pass `"move"`, the map
// form `{"move":null}` or a bare `1`. The rest is in canonical order. A map form on the way in
// comes out as the plain name, which is why such a case builds its expected text with a second
// call.
std::string status_file(const std::string& action, const std::string& type) {
  return R"({"path":"b","size":0,"action":)" + action + R"(,"type":)" + type +
         R"(,"flagStaged":true,"flagMerged":false,"flagConflict":false,)"
         R"("flagConflictUnresolved":false,"flagConflictAutomerged":false,)"
         R"("flagConflictMine":false,"flagConflictTheirs":false,"flagDirty":false,)"
         R"("fromPath":"a"})";
}

// A row gives a tag, the data, the expected outcome and sometimes a fourth text for the form with
// `data` before `tagName`. There the data has to be held until the tag is known, and some failures
// read differently. `run` takes a fourth text starting with `=` as a successful record and other
// texts as a failure without its `! `. An expected failure that ends in a space is compared as a
// prefix, as the `BranchCreate` row does to avoid spelling out the whole list of names.
std::vector<Case> cases() {
  // Two rows traced: `progress` with `[7,8]` fails with `trailing characters` in the tag-first and
  // array forms, where the reader has its one value and meets a comma, but with `invalid length 2`
  // when the data was held and its length is known. For `log`, `{"warn":{}}` as a level fails in
  // the first and third forms and succeeds in the second, hence its `=` text. A row without a
  // fourth text expects the same result from all three forms.
  return {
      // Common records.
      {"progress", R"({"unused":4294967295})", R"({"unused":4294967295})"},
      {"progress", R"({"unused":-1})", "! invalid value: integer `-1`, expected u32"},
      {"progress", R"({"unused":4294967296})",
       "! invalid value: integer `4294967296`, expected u32"},
      {"progress", R"({"unused":5.0})", "! invalid type: floating point `5.0`, expected u32"},
      {"progress", R"({})", "! missing field `unused`"},
      {"progress", R"([7])", R"({"unused":7})"},
      {"progress", R"([])",
       "! invalid length 0, expected struct VornProgressEventData with 1 element"},
      {"progress", R"([7,8])", "! trailing characters",
       "invalid length 2, expected 1 element in sequence"},
      {"progress", R"("x")", "! invalid type: string \"x\", expected struct VornProgressEventData"},
      {"progress", R"(null)", "! invalid type: unit value, expected struct VornProgressEventData"},
      {"complete", R"({"status":-3})", R"({"status":-3,"error":)" + kEmptyDetail + "}"},
      {"complete", R"([-3])", R"({"status":-3,"error":)" + kEmptyDetail + "}"},
      {"complete", R"({"status":-3,"error":null})",
       "! invalid type: unit value, expected struct VornErrorDetail"},
      {"complete", R"({"status":2147483648})",
       "! invalid value: integer `2147483648`, expected i32"},
      {"log", R"({"level":"warn","category":1,"timestamp":2,"location":"l","message":"m"})",
       R"({"level":"warn","category":1,"timestamp":2,"location":"l","message":"m"})"},
      {"log", R"({"message":"m","timestamp":2,"level":{"warn":null},"location":"l","category":1})",
       R"({"level":"warn","category":1,"timestamp":2,"location":"l","message":"m"})"},
      {"log", R"({"level":"Warn","category":1,"timestamp":2,"location":"l","message":"m"})",
       "! unknown variant `Warn`, expected one of `none`, `trace`, `debug`, `info`, `warn`, "
       "`error`"},
      {"log", R"({"level":"fatal","category":1,"timestamp":2,"location":"l","message":"m"})",
       "! unknown variant `fatal`, expected one of `none`, `trace`, `debug`, `info`, `warn`, "
       "`error`"},
      {"log", R"({"level":5,"category":1,"timestamp":2,"location":"l","message":"m"})",
       "! expected value", "invalid type: integer `5`, expected string or map"},
      {"log", R"({"level":{"warn":1},"category":1,"timestamp":2,"location":"l","message":"m"})",
       "! invalid type: integer `1`, expected unit"},
      {"log", R"({"level":{},"category":1,"timestamp":2,"location":"l","message":"m"})",
       "! expected value", "invalid value: map, expected map with a single key"},
      {"log", R"({"level":{"warn":{}},"category":1,"timestamp":2,"location":"l","message":"m"})",
       "! invalid type: map, expected unit",
       "="
       R"({"level":"warn","category":1,"timestamp":2,"location":"l","message":"m"})"},
      {"log", R"({"level":"warn","timestamp":2,"location":"l"})", "! missing field `category`"},
      {"log", R"({"level":"warn","category":0,"timestamp":2,"location":null,"message":"m"})",
       "! invalid type: unit value, expected a string"},
      {"error", R"({"errorType":1,"x":{"a":[1,{"b":null}]},"errorInner":"e"})",
       R"({"errorType":1,"errorInner":"e"})"},
      {"error", R"({"errorType":1,"errorType":2,"errorInner":"e"})",
       "! duplicate field `errorType`"},
      {"error", R"({"ErrorType":1,"errorInner":"e"})", "! missing field `errorType`"},
      {"metadata", R"({"key":"k"})", "! missing field `value`"},
      {"end", R"([0])", R"({"unused":0})"},
      {"maintenance", R"({"message":"a\u0000b"})", R"({"message":"a\u0000b"})"},
      // Error detail and trace locations.
      {"complete", R"({"status":1,"error":{}})", R"({"status":1,"error":)" + kEmptyDetail + "}"},
      {"complete", R"({"status":1,"error":[]})", R"({"status":1,"error":)" + kEmptyDetail + "}"},
      {"complete", R"({"status":1,"error":{"message":"m"}})",
       R"({"status":1,"error":{"errorCode":0,"message":"m","traceLocations":[]}})"},
      {"complete", R"({"status":1,"error":{"errorCode":-5}})",
       R"({"status":1,"error":{"errorCode":-5,"message":"","traceLocations":[]}})"},
      {"complete", R"({"status":1,"error":{"errorCode":2147483648}})",
       "! invalid value: integer `2147483648`, expected i32"},
      {"complete", R"({"status":1,"error":{"errorCode":1,"errorCode":2}})",
       "! duplicate field `errorCode`"},
      {"complete", R"({"status":1,"error":[1,"m",[],4]})", "! trailing characters",
       "invalid length 4, expected 3 elements in sequence"},
      {"complete", R"({"status":1,"error":{"traceLocations":[{"file":"f","line":1,"column":2}]}})",
       "! missing field `context`"},
      {"complete", R"({"status":1,"error":{"traceLocations":[["f",1,2]]}})",
       "! invalid length 3, expected struct VornTraceLocation with 4 elements"},
      {"complete",
       R"({"status":1,"error":{"traceLocations":[{"file":"f","line":-1,"column":2,"context":""}]}})",
       "! invalid value: integer `-1`, expected u32"},
      {"complete",
       R"({"status":1,"error":{"traceLocations":[["a",1,2,"x"],{"context":"y","column":4,"line":3,"file":"b"}]}})",
       R"({"status":1,"error":{"errorCode":0,"message":"","traceLocations":[{"file":"a","line":1,"column":2,"context":"x"},{"file":"b","line":3,"column":4,"context":"y"}]}})"},
      {"complete", R"({"status":1,"error":{"traceLocations":{}}})",
       "! invalid type: map, expected a sequence"},
      // Tagged metadata values.
      {"metadata", R"({"key":"k","value":{"tagName":"numeric","data":42}})",
       R"({"key":"k","value":{"tagName":"numeric","data":42}})"},
      {"metadata", R"({"key":"k","value":{"data":42,"tagName":"numeric"}})",
       R"({"key":"k","value":{"tagName":"numeric","data":42}})"},
      {"metadata", R"({"key":"k","value":["numeric",18446744073709551615]})",
       R"({"key":"k","value":{"tagName":"numeric","data":18446744073709551615}})"},
      {"metadata", R"({"key":"k","value":{"tagName":"numeric","data":-1}})",
       "! invalid value: integer `-1`, expected u64"},
      {"metadata", R"({"key":"k","value":{"tagName":"numeric","data":1.5}})",
       "! invalid type: floating point `1.5`, expected u64"},
      {"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AAE="}})",
       R"({"key":"k","value":{"tagName":"binary","data":"AAE="}})"},
      {"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AAE"}})",
       "! Invalid input length: 3"},
      {"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AA*="}})",
       "! Invalid symbol 42, offset 2."},
      {"metadata", R"({"key":"k","value":{"tagName":"binary","data":"AAF="}})",
       "! Invalid last symbol 70, offset 2."},
      {"metadata", R"({"key":"k","value":{"tagName":"binary","data":"A==="}})",
       "! Invalid padding"},
      {"metadata", R"({"key":"k","value":{"tagName":"binary","data":""}})",
       R"({"key":"k","value":{"tagName":"binary","data":""}})"},
      {"metadata", R"({"key":"k","value":{"tagName":"string","data":""}})",
       R"({"key":"k","value":{"tagName":"string","data":""}})"},
      {"metadata", R"({"key":"k","value":{"tagName":"boolean","data":"true"}})",
       "! invalid type: string \"true\", expected a boolean"},
      {"metadata", R"({"key":"k","value":{"tagName":"string"}})", "! missing field `data`"},
      {"metadata", R"({"key":"k","value":{"tagName":"Numeric","data":1}})",
       "! unknown variant `Numeric`, expected one of `address`, `boolean`, `binary`, `context`, "
       "`hash`, `numeric`, `string`"},
      {"metadata", R"({"key":"k","value":{"tagName":{"hash":null},"data":")" + kHash + R"("}})",
       R"({"key":"k","value":{"tagName":"hash","data":")" + kHash + R"("}})"},
      {"metadata",
       R"({"key":"k","value":{"tagName":"hash","data":")" + std::string(63, 'a') + R"("}})",
       "! Odd number of digits"},
      {"metadata",
       R"({"key":"k","value":{"tagName":"hash","data":")" + std::string(62, 'a') + R"("}})",
       "! Invalid string length"},
      {"metadata",
       R"({"key":"k","value":{"tagName":"hash","data":"0x)" + std::string(62, 'a') + R"("}})",
       "! Invalid character 'x' at position 1"},
      {"metadata",
       R"({"key":"k","value":{"tagName":"hash","data":")" + std::string(32, 'A') +
           std::string(32, 'a') + R"("}})",
       R"({"key":"k","value":{"tagName":"hash","data":")" + kHash + R"("}})"},
      {"metadata", R"({"key":"k","value":{"tagName":"address","data":")" + kHash + R"("}})",
       R"({"key":"k","value":{"tagName":"address","data":")" + kHash + "-" + std::string(32, '0') +
           R"("}})"},
      {"metadata", R"({"key":"k","value":{"tagName":"address","data":")" + kHash + R"(-"}})",
       "! invalid value: string \"" + kHash +
           "-\", expected address format <64 hex>-<32 hex>, Invalid string length"},
      {"metadata", R"({"key":"k","value":{"tagName":"address","data":"abc"}})",
       "! invalid value: string \"abc\", expected address format <64 hex>-<32 hex>, Invalid string "
       "length"},
      {"metadata", R"({"key":"k","value":["numeric"]})",
       "! invalid length 1, expected adjacently tagged enum Tagged"},
      {"metadata", R"({"key":"k","value":[{"numeric":null},1]})",
       "! invalid type: map, expected variant identifier"},
      {"metadata", R"({"key":"k","value":["numeric",1,2]})", "! trailing characters",
       "invalid length 3, expected 2 elements in sequence"},
      // Count records and the file-operation records.
      {"fileStageProgress", R"({"count":{}})", "! missing field `directoryModifyCount`"},
      {"fileStageEnd", R"({"count":[1,2,3,4,5,6,7,8,36]})",
       R"({"count":{"directoryModifyCount":1,"directoryAddCount":2,"directoryDeleteCount":3,)"
       R"("directoryMoveCount":4,"fileModifyCount":5,"fileAddCount":6,"fileDeleteCount":7,)"
       R"("fileMoveCount":8,"totalCount":36}})"},
      {"fileUnstageProgress", R"({"count":[1,2,3,4,5,6]})", "! trailing characters",
       "invalid length 6, expected 5 elements in sequence"},
      {"fileUnstageEnd",
       R"({"count":{"directoryUnstagedCount":1,"directoryDiscardedCount":2,"fileUnstagedCount":3,"fileDiscardedCount":4}})",
       "! missing field `totalCount`"},
      {"revisionCommitProgress", R"([[1,2,3,4,5,6,7,8,9,false]])",
       R"({"count":{"directoryCount":1,"directoryTotal":2,"fileCount":3,"fileTotal":4,)"
       R"("directoryDeleteCount":5,"fileModifyCount":6,"fileDeleteCount":7,"bytesTransferred":8,)"
       R"("bytesTotal":9,"discoveryComplete":false}})"},
      {"fileInfo",
       R"({"path":"p","context":")" + std::string(32, '0') + R"(","hash":")" + kHash +
           R"(","isFile":true,"isDirectory":false,"flagModified":false,"flagDeleted":false,)"
           R"("flagAdded":false,"flagConflict":false,"mode":1,"size":2,"localSize":3,"localHash":")" +
           kHash + R"(","filterSize":4})",
       "! missing field `isDir`"},
      {"fileInfo",
       R"(["p",")" + std::string(32, '0') + R"(",")" + kHash +
           R"(",true,false,false,false,false,false,65535,2,3,")" + kHash + R"("])",
       "! invalid length 13, expected struct VornFileInfoEventData with 14 elements"},
      {"fileInfo",
       R"(["p",")" + std::string(32, '0') + R"(",")" + kHash +
           R"(",1,false,false,false,false,false,65535,2,3,")" + kHash + R"(",4])",
       "! invalid type: integer `1`, expected a boolean"},
      {"fileInfo",
       R"(["p",")" + std::string(32, '0') + R"(",")" + kHash +
           R"(",true,false,false,false,false,false,65536,2,3,")" + kHash + R"(",4])",
       "! invalid value: integer `65536`, expected u16"},
      {"fileDump",
       R"({"address":")" + kHash +
           R"(","flags":1,"sizePayload":2,"sizeContent":3,"matchMade":256})",
       "! invalid value: integer `256`, expected u8"},
      {"filterExclude", R"([1,"p"])", R"({"reason":1,"path":"p"})"},
      {"fileHistory",
       R"(["p",")" + std::string(32, '1') + R"(",")" + kHash + R"(",9,[")" + kHash + R"(",")" +
           kHash + R"("],")" + kHash + R"(",5,"move"])",
       R"({"path":"p","repository":")" + std::string(32, '1') + R"(","revision":")" + kHash +
           R"(","revisionNumber":9,"parent":[")" + kHash + R"(",")" + kHash + R"("],"address":")" +
           kHash + "-" + std::string(32, '0') + R"(","size":5,"action":"move"})"},
      {"fileHistory",
       R"(["p",")" + std::string(32, '1') + R"(",")" + kHash + R"(",9,[")" + kHash + R"("],")" +
           kHash + R"(",5,"move"])",
       "! invalid length 1, expected an array of length 2"},
      {"fileHistory",
       R"(["p",")" + std::string(32, '1') + R"(",")" + kHash + R"(",9,")" + kHash + R"(",")" +
           kHash + R"(",5,"move"])",
       "! invalid type: string \"" + kHash + "\", expected an array of length 2"},
      {"fileHistory",
       R"(["p",")" + std::string(32, '1') + R"(",")" + kHash + R"(",9,[")" + kHash + R"(",")" +
           kHash + R"(",")" + kHash + R"("],")" + kHash + R"(",5,"move"])",
       "! trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {"fileDiff", R"({"path":"p","patch":"","action":"rename"})",
       "! unknown variant `rename`, expected one of `keep`, `add`, `delete`, `move`, `copy`"},
      {"fileDiff", R"({"action":{"copy":null},"patch":"x","path":"p"})",
       R"({"path":"p","patch":"x","action":"copy"})"},
      {"fileHash", R"({"path":"p","hash":")" + kHash + R"(","size":1,"hash":")" + kHash + R"("})",
       "! duplicate field `hash`"},
      {"fileDependencyListEntry", R"({"path":"p","tags":[],"depth":3})",
       R"({"path":"p","tags":[],"depth":3})"},
      {"fileDependencyAddEntry", R"({"path":"p","dependency":"d","tags":["a",1]})",
       "! invalid type: integer `1`, expected a string"},
      {"revisionBisect", R"({"any":[1,{"x":null}]})", "! missing field `startRevisionNumber`"},
      // Stage, unstage and stored fragments.
      {"fileStageFile", R"(["","p","add"])", R"({"fromPath":"","path":"p","action":"add"})"},
      {"fileUnstageFile", R"(["","p","add"])",
       "! unknown variant `p`, expected one of `keep`, `add`, `delete`, `move`, `copy`"},
      {"fileStageFile", R"({"path":"p","action":"delete"})", "! missing field `fromPath`"},
      {"fileStageFile", R"({"fromPath":null,"path":"p","action":"delete"})",
       "! invalid type: unit value, expected a string"},
      {"fileStageFile", R"({"path":"p","action":2,"fromPath":""})", "! expected value",
       "invalid type: integer `2`, expected string or map"},
      {"fileUnstageFile", R"({"action":{"delete":null},"path":"p"})",
       R"({"path":"p","action":"delete"})"},
      {"fragmentWrite",
       R"({"fragment":{"flags":0,"sizePayload":5,"sizeContent":5},"deduplicated":1})",
       "! missing field `size_payload`"},
      {"fragmentWrite",
       R"({"deduplicated":1,"fragment":{"flags":0,"size_content":5,"size_payload":5}})",
       R"({"fragment":{"flags":0,"size_payload":5,"size_content":5},"deduplicated":1})"},
      {"fragmentWrite",
       R"({"deduplicated":true,"fragment":{"flags":0,"size_content":5,"size_payload":5}})",
       "! invalid type: boolean `true`, expected u8"},
      // Commit begin and revision.
      {"revisionCommitBegin", R"({"unused":0})", R"({"unused":0})"},
      {"revisionCommitBegin", R"([0])", R"({"unused":0})"},
      {"revisionCommitBegin", R"([4294967296])",
       "! invalid value: integer `4294967296`, expected u32"},
      {"revisionCommitRevision",
       R"({"repository":")" + std::string(32, '1') + R"(","branch":")" + std::string(32, '2') +
           R"(","x":[1,{"y":null}],"revision":")" + kHash + R"(","revisionNumber":4,"parent":")" +
           kHash + R"(","parentOther":")" + std::string(64, '0') + R"("})",
       R"({"repository":")" + std::string(32, '1') + R"(","branch":")" + std::string(32, '2') +
           R"(","revision":")" + kHash + R"(","revisionNumber":4,"parent":")" + kHash +
           R"(","parentOther":")" + std::string(64, '0') + R"("})"},
      {"revisionCommitRevision",
       R"({"repository":")" + std::string(32, '1') + R"(","branch":")" + std::string(32, '2') +
           R"(","revision":")" + std::string(63, 'a') + R"(","revisionNumber":4,"parent":")" +
           kHash + R"(","parentOther":")" + kHash + R"("})",
       "! Odd number of digits"},
      {"revisionCommitRevision", R"({"repository":")" + std::string(32, '1') + R"("})",
       "! missing field `branch`"},
      // Dump records.
      {"repositoryDumpEnd", R"({"unused":0})", R"({"unused":0})"},
      {"repositoryDumpEnd", R"([0])", R"({"unused":0})"},
      {"repositoryStateDumpNode", R"(["art/a.png",3,2,0,420,5,1,"addr x"])",
       R"({"name":"art/a.png","id":3,"parent":2,"sibling":0,"mode":420,"size":5,"flags":1,)"
       R"("typeData":"addr x"})"},
      {"repositoryStateDumpNode", R"(["art/",2,0,0,0,0,65536,"child 3"])",
       "! invalid value: integer `65536`, expected u16"},
      {"repositoryStateDumpNode", R"(["art/",2,0,0,0,0,0])",
       "! invalid length 7, expected struct VornRepositoryStateDumpNodeEventData with 8 "
       "elements"},
      {"repositoryStateDump", R"([7,")" + kHash + R"(",")" + kHash + R"(",9])",
       R"({"revisionNumber":7,"revision":")" + kHash + R"(","treeHash":")" + kHash +
           R"(","treeSize":9})"},
      // Status and the sync's working-tree update.
      {"repositoryStatusRevision", status_revision("1"), status_revision("1")},
      {"repositoryStatusRevision", "[" + status_revision_values("1") + "]", status_revision("1")},
      {"repositoryStatusRevision",
       "[" + status_revision_values("1").substr(0, status_revision_values("1").rfind(',')) + "]",
       "! invalid length 16, expected struct VornRepositoryStatusRevisionEventData with 17 "
       "elements"},
      {"repositoryStatusRevision", status_revision("true"),
       "! invalid type: boolean `true`, expected u8"},
      {"repositoryStatusRevision", status_revision("256"),
       "! invalid value: integer `256`, expected u8"},
      {"repositoryStatusFile", status_file(R"("move")", R"("file")"),
       status_file(R"("move")", R"("file")")},
      {"repositoryStatusFile", status_file(R"({"move":null})", R"("link")"),
       status_file(R"("move")", R"("link")")},
      {"repositoryStatusFile", status_file(R"("keep")", R"("Directory")"),
       "! unknown variant `Directory`, expected one of `directory`, `file`, `link`"},
      {"repositoryStatusFile", status_file("1", R"("file")"), "! expected value",
       "invalid type: integer `1`, expected string or map"},
      {"revisionSyncFile", R"({"path":"p","size":2,"action":"add","flagFile":1})",
       R"({"path":"p","size":2,"action":"add","flagFile":1})"},
      {"revisionSyncFile", R"({"path":"p","size":2,"action":"add","flagFile":true})",
       "! invalid type: boolean `true`, expected u8"},
      // Unknown and row-less variants.
      {"BranchCreate", R"({})", "! unknown variant `BranchCreate`, expected one of `progress`, "},
  };
}

// `run` has one ASSERT_EQ; a failure there returns from `run` alone, so the remaining forms of
// that case are skipped while this loop goes on to the next case. The printed text includes the
// JSON message, which is how a failing row is found in the table.
TEST(EventCodec, EdgeCasesAgreeOnEveryPath) {
  for (const Case& c : cases()) run(c);
}

// The sign-in and branch records: their edge cases, in the three shapes of a message.
std::vector<Case> branch_cases() {
  const std::string id = std::string(32, '1');
  // A stack entry in canonical form. The `branchInfo` cases put it next to a neighbour that lacks
  // `revision`, or one given as a two-value array, so that reading is seen to continue past a good
  // element.
  const std::string point = R"({"branch":")" + id + R"(","revision":")" + kHash + R"("})";
  // Starts in the middle of a JSON string: the leading quote closes the name that the caller has
  // left open, and the text stops after the comma behind `created`. A case can then vary
  // `location` in front and `isCurrent` and `archived` behind without repeating the middle.
  const std::string entry_tail = R"(","category":"c","latest":")" + kHash + R"(","stack":[)" +
                                 point + R"(],"creator":"me","created":1999,)";
  // The two booleans have different values, so a swap of `isCurrent` and `archived` would change
  // the output.
  const std::string entry = R"({"location":"remote","id":")" + id + R"(","name":"main)" +
                            entry_tail + R"("isCurrent":false,"archived":true})";
  // The same entry by position, its stack holding one point that is itself a two-value array.
  // Cases derive wrong lengths from this text: cutting at the last comma drops `archived` and
  // leaves 9 of 10 values, and replacing the closing bracket with `,1]` makes 11. The short array
  // has one failure text for the three forms, the long one has two.
  const std::string entry_values = R"(["remote",")" + id + R"(","main","c",")" + kHash +
                                   R"(",[[")" + id + R"(",")" + kHash +
                                   R"("]],"me",1999,false,true])";
  // All eleven members in order, with empty texts, a zero time and an empty stack. These are
  // ordinary values to the codec and must be written out, neither dropped nor turned into null.
  const std::string info = R"({"id":")" + id + R"(","name":"b","category":"","latest":")" + kHash +
                           R"(","latestRemote":")" + std::string(64, '0') + R"(","parent":")" + id +
                           R"(","branchPoint":")" + kHash +
                           R"(","creator":"","created":0,"stack":[],"archived":false})";
  // The nested record that both `branchSwitchBegin` and `branchSwitchEnd` wrap in a `branch`
  // member. Cases feed it as an object, with its members shuffled, and as six positional values
  // with `{"remote":null}` for the location; those that succeed expect this text.
  const std::string switch_data = R"({"id":")" + id + R"(","name":"b","latestLocal":")" + kHash +
                                  R"(","latestRemote":")" + kHash + R"(","revision":")" + kHash +
                                  R"(","location":"remote"})";
  // The positional case ends in `true,9`. The one ending in `9,true` swaps the last two values and
  // must fail on the boolean, since a number is not taken for one.
  const std::string token = R"({"id":"7","name":"n","token":"t","preferredUsername":"p",)"
                            R"("flagServiceAccount":true,"expires":9})";
  // A set of two names words its failure as "expected `local` or `remote`", while the longer sets
  // say "expected one of". In `branchMultipleInstance` the second id is an array within an array:
  // the outer one is the id's record given by position, the inner one its single `data` member of
  // 16 bytes, so it is written back as an object with `data`.
  return {
      {"authUrl", R"({})", "! missing field `url`"},
      {"authUrl", R"(["https://x/login"])", R"({"url":"https://x/login"})"},
      {"authUserToken", R"(["7","n","t","p",true,9])", token},
      {"authUserToken", R"(["7","n","t","p",9,true])",
       "! invalid type: integer `9`, expected a boolean"},
      {"authUserToken",
       R"({"expires":9,"flagServiceAccount":true,"preferredUsername":"p","token":"t","name":"n","id":"7"})",
       token},
      {"authUserToken",
       R"({"id":"7","name":"n","token":"t","preferredUsername":"p",)"
       R"("flagServiceAccount":1,"expires":9})",
       "! invalid type: integer `1`, expected a boolean"},
      {"authIdentity",
       R"({"authUrl":"a","resource":"r","userId":"u","authorizedDomains":"x.com y.com","expires":0,"token":""})",
       R"({"authUrl":"a","resource":"r","userId":"u","authorizedDomains":"x.com y.com","expires":0,"token":""})"},
      {"authIdentity",
       R"({"authUrl":"a","resource":"r","userId":"u","authorizedDomains":"d","expires":-1,"token":""})",
       "! invalid value: integer `-1`, expected u64"},
      {"authIdentity",
       R"({"authUrl":"a","resource":"r","userId":"u","authorizedDomains":["d"],"expires":0,"token":""})",
       "! invalid type: sequence, expected a string"},
      {"authUserInfo", R"({"id":"1","other":2,"name":""})", R"({"id":"1","name":""})"},
      {"authUserInfo", R"({"id":"1","id":"2","name":""})", "! duplicate field `id`"},
      {"branchCreate", R"({"name":"b","latest":")" + kHash + R"("})", "! missing field `isCommit`"},
      {"branchCreate", R"(["b",")" + kHash + R"(",true])",
       R"({"name":"b","latest":")" + kHash + R"(","isCommit":true})"},
      {"branchListEntry", entry, entry},
      {"branchListEntry", entry_values, entry},
      {"branchListEntry", entry_values.substr(0, entry_values.rfind(',')) + "]",
       "! invalid length 9, expected struct VornBranchListEntryEventData with 10 elements"},
      {"branchListEntry", entry_values.substr(0, entry_values.size() - 1) + ",1]",
       "! trailing characters", "invalid length 11, expected 10 elements in sequence"},
      {"branchListEntry",
       R"({"location":{"remote":null},"id":")" + id + R"(","name":"main)" + entry_tail +
           R"("isCurrent":false,"archived":true})",
       entry},
      {"branchListEntry",
       R"({"location":"Remote","id":")" + id + R"(","name":"main)" + entry_tail +
           R"("isCurrent":false,"archived":true})",
       "! unknown variant `Remote`, expected `local` or `remote`"},
      {"branchListEntry",
       R"({"location":"local","id":")" + id + R"(","name":"main)" + entry_tail +
           R"("isCurrent":1,"archived":true})",
       "! invalid type: integer `1`, expected a boolean"},
      {"branchListEnd", R"({"location":"remote","count":18446744073709551615})",
       R"({"location":"remote","count":18446744073709551615})"},
      {"branchListEnd", R"({"location":"local","count":-1})",
       "! invalid value: integer `-1`, expected u64"},
      {"branchListBegin", R"(["LOCAL"])",
       "! unknown variant `LOCAL`, expected `local` or `remote`"},
      {"branchInfo", info, info},
      {"branchInfo",
       R"([")" + id + R"(","b","",")" + kHash + R"(",")" + std::string(64, '0') + R"(",")" + id +
           R"(",")" + kHash + R"(","",0,[],false])",
       info},
      {"branchInfo",
       R"({"id":")" + id + R"(","name":"b","category":"","latest":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","parent":")" + id + R"(","branchPoint":")" +
           kHash + R"(","creator":"","created":0,"stack":{},"archived":false})",
       "! invalid type: map, expected a sequence"},
      {"branchInfo",
       R"({"id":")" + id + R"(","name":"b","category":"","latest":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","parent":")" + id + R"(","branchPoint":")" +
           kHash + R"(","creator":"","created":0,"stack":[)" + point + R"(,{"branch":")" + id +
           R"("}],"archived":false})",
       "! missing field `revision`"},
      {"branchInfo",
       R"({"id":")" + id + R"(","name":"b","category":"","latest":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","parent":")" + id + R"(","branchPoint":")" +
           kHash + R"(","creator":"","created":0,"stack":[[")" + id + R"("]],"archived":false})",
       "! invalid length 1, expected struct VornBranchPoint with 2 elements"},
      {"branchMultipleInstance",
       R"({"branch":")" + id +
           R"(","instanceIds":[{"data":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]},[[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]]],"instancePaths":["/a"]})",
       R"({"branch":")" + id +
           R"(","instanceIds":[{"data":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]},{"data":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}],"instancePaths":["/a"]})"},
      {"branchMultipleInstance",
       R"({"branch":")" + id +
           R"(","instanceIds":[{"data":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}],"instancePaths":[]})",
       "! invalid length 15, expected an array of length 16"},
      {"branchLatestListEntry",
       R"({"branch":")" + std::string(30, '1') + R"(","revision":")" + kHash + R"("})",
       "! Invalid string length "},
      {"branchLatestListEntry",
       R"({"branch":")" + id + R"(","name":"x","revision":")" + kHash + R"("})",
       R"({"branch":")" + id + R"(","revision":")" + kHash + R"("})"},
      {"branchProtect", R"({"name":""})", R"({"name":""})"},
      {"branchUnprotect", R"([""])", R"({"name":""})"},
      {"branchArchive", R"([])",
       "! invalid length 0, expected struct VornBranchArchiveEventData with 1 element"},
      {"branchReset", R"([")" + id + R"(","main",")" + kHash + R"("])",
       R"({"id":")" + id + R"(","name":"main","revision":")" + kHash + R"("})"},
      {"branchSwitchBegin", R"({"branch":)" + switch_data + "}",
       R"({"branch":)" + switch_data + "}"},
      {"branchSwitchEnd",
       R"([[")" + id + R"(","b",")" + kHash + R"(",")" + kHash + R"(",")" + kHash +
           R"(",{"remote":null}]])",
       R"({"branch":)" + switch_data + "}"},
      {"branchSwitchEnd", R"([])",
       "! invalid length 0, expected struct VornBranchSwitchEndEventData with 1 element"},
      {"branchSwitchEnd",
       R"({"branch":[")" + id + R"(","b",")" + kHash + R"(",")" + kHash + R"(",")" + kHash +
           R"("]})",
       "! invalid length 5, expected struct VornBranchSwitchData with 6 elements"},
      // Sign-in records: the identity by position, members missing, keys in another order.
      {"authIdentity", R"(["a","r","u","",0,"t"])",
       R"({"authUrl":"a","resource":"r","userId":"u","authorizedDomains":"","expires":0,"token":"t"})"},
      {"authIdentity", R"(["a","r","u","",0])",
       "! invalid length 5, expected struct VornAuthIdentityEventData with 6 elements"},
      {"authUserToken", R"({"id":"7","name":"n","token":"t","preferredUsername":"p","expires":9})",
       "! missing field `flagServiceAccount`"},
      {"authUserToken",
       R"({"id":"7","name":"n","token":"t","flagServiceAccount":true,"expires":9})",
       "! missing field `preferredUsername`"},
      {"authUserInfo", R"({"name":"ann","id":"1"})", R"({"id":"1","name":"ann"})"},
      // Switch data and the branch records around it.
      {"branchSwitchBegin",
       R"({"branch":{"location":"remote","revision":")" + kHash +
           R"(","name":"b","latestRemote":")" + kHash + R"(","id":")" + id +
           R"(","latestLocal":")" + kHash + R"("}})",
       R"({"branch":)" + switch_data + "}"},
      {"branchSwitchBegin",
       R"({"branch":{"id":")" + id + R"(","name":"b","latestLocal":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","revision":")" + kHash +
           R"(","location":"upstream"}})",
       "! unknown variant `upstream`, expected `local` or `remote`"},
      {"branchSwitchBegin",
       R"({"branch":{"id":")" + id + R"(","name":"b","latestLocal":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","revision":")" + kHash + R"("}})",
       "! missing field `location`"},
      {"branchSwitchBegin",
       R"({"branch":{"id":")" + id + R"(","name":"b","latestLocal":")" + kHash +
           R"(","latestLocal":")" + kHash + R"(","latestRemote":")" + kHash + R"(","revision":")" +
           kHash + R"(","location":"local"}})",
       "! duplicate field `latestLocal`"},
      {"branchSwitchBegin", R"({"other":1})", "! missing field `branch`"},
      {"branchSwitchBegin", R"([])",
       "! invalid length 0, expected struct VornBranchSwitchBeginEventData with 1 element"},
      {"branchReset",
       R"({"id":")" + id + R"(","name":"main","revision":")" + kHash.substr(1) + R"("})",
       "! Odd number of digits"},
      {"branchReset",
       R"({"id":")" + std::string(64, '1') + R"(","name":"main","revision":")" + kHash + R"("})",
       "! Invalid string length "},
      {"branchReset", R"({"id":")" + id + R"(","revision":")" + kHash + R"("})",
       "! missing field `name`"},
      {"branchLatestListEntry", R"([")" + id + R"(",")" + kHash + R"("])",
       R"({"branch":")" + id + R"(","revision":")" + kHash + R"("})"},
      {"branchLatestListEntry", R"([")" + kHash + R"(",")" + id + R"("])",
       "! Invalid string length "},
      {"branchInfo",
       R"({"id":")" + id + R"(","name":"b","category":"","latest":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","parent":")" + id + R"(","branchPoint":")" +
           kHash + R"(","creator":"","created":0,"stack":null,"archived":false})",
       "! invalid type: unit value, expected a sequence"},
      {"branchInfo",
       R"({"id":")" + id + R"(","name":"b","category":"","latest":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","parent":")" + id + R"(","branchPoint":")" +
           kHash + R"(","creator":"","created":0,"stack":[)" + point + R"(,[")" +
           std::string(32, '2') + R"(",")" + kHash + R"("]],"archived":false})",
       R"({"id":")" + id + R"(","name":"b","category":"","latest":")" + kHash +
           R"(","latestRemote":")" + kHash + R"(","parent":")" + id + R"(","branchPoint":")" +
           kHash + R"(","creator":"","created":0,"stack":[)" + point + R"(,{"branch":")" +
           std::string(32, '2') + R"(","revision":")" + kHash + R"("}],"archived":false})"},
  };
}

// Rows can be added or reordered freely: `outcome` reads each message from its text anew and keeps
// the record in a local `Scratch`, so no case leaves state behind for the next.
TEST(EventCodec, BranchAndSignInRecordsAgreeOnEveryPath) {
  for (const Case& c : branch_cases()) run(c);
}

// The diff, push, merge, merge-into, cherry-pick and revert records: their edge cases, in the
// three shapes of a message.
std::vector<Case> branch_change_cases() {
  const std::string id = std::string(32, '1');
  const std::string zero = std::string(64, '0');
  const std::string q = "\"";
  // A diff node in canonical order. The node given as an object, given as
  // `["move","b",false,"a"]`, or placed inside a positional outer record must come out as this
  // text.
  const std::string node = R"({"action":"move","path":"b","automerged":false,"fromPath":"a"})";
  // The counters run from 1 to 8, no two alike, so two members swapped in the row would show in
  // the output. One `revertStartEnd` case cuts this text at its last comma and adds a brace, which
  // removes exactly `discoveryComplete`.
  const std::string stats =
      R"({"fileUpdate":1,"fileUpdateTotal":2,"fileDelete":3,"fileDeleteTotal":4,)"
      R"("fileAutomerge":5,"fileConflict":6,"bytesUpdate":7,"bytesUpdateTotal":8,)"
      R"("discoveryComplete":true})";
  // `has_conflicts` is inserted as raw JSON. The field is a u8 and not a bool: `2` and `255` are
  // kept as they are, `256` is out of range and `true` is the wrong type. Merge and cherry-pick
  // cases share this builder because their end records have the same members.
  auto start_end = [&](const std::string& has_conflicts) {
    return R"({"stats":)" + stats + R"(,"signature":")" + kHash + R"(","hasConflicts":)" +
           has_conflicts + "}";
  };
  // Twelve members in canonical order. Cases bend this string: putting `{"remote":"r",` in front
  // of everything after its first brace repeats `remote`, and cutting at the last comma loses
  // `flagLayer`. Both edits depend on `remote` being the first member and `flagLayer` the last.
  const std::string push = R"({"remote":"r","repository":")" + id + R"(","branch":")" + id +
                           R"(","branchName":"main","remoteRevision":")" + zero +
                           R"(","localRevision":")" + kHash +
                           R"(","remoteHistory":0,"localHistory":2,"flagAlreadyPushed":false,)"
                           R"("flagDefault":true,"flagLink":false,"flagLayer":false})";
  // The same push by position. `flagDefault` is the one true flag among four, so a shifted slot
  // would show. Cutting at the last comma leaves 11 values for the length failure.
  const std::string push_values = R"(["r",")" + id + R"(",")" + id + R"(","main",")" + zero +
                                  R"(",")" + kHash + R"(",0,2,false,true,false,false])";
  // `message` is a whole member with its leading comma, or an empty string to leave the member
  // out; `number` and `merged` are raw JSON. One builder thus covers the missing field, a null
  // message, a number of `1.5` or `-1`, and a `1` where a boolean belongs.
  auto push_end = [&](const std::string& number, const std::string& message,
                      const std::string& merged) {
    return R"({"repository":")" + id + R"(","branch":")" + id + R"(","oldRemoteRevision":")" +
           zero + R"(","newRemoteRevision":")" + kHash + R"(","newRemoteRevisionNumber":)" +
           number + message + R"(,"fastForwardMerged":)" + merged + "}";
  };
  // The revision number is the largest u64. It must come back digit for digit, which it would not
  // if the reader went through a double: the nearest one is 18446744073709551616.
  const std::string pick_begin = R"({"branch":")" + id + R"(","revision":")" + kHash +
                                 R"(","revisionNumber":18446744073709551615})";
  const std::string staged = R"({"repository":")" + id + R"(","revision":")" + kHash + R"("})";
  const std::string into_file =
      R"({"path":"p","action":"move","size":0,"isFile":false,"isDirectory":false,"isLink":true})";
  // Integer rows probe the ends of a field's range: a `usize` count takes 4294967296, which a u32
  // refuses, and both refuse `-1` under their own kind name. For ids and hashes an odd digit count
  // is reported before a wrong length, so 31 or 33 digits give `Odd number of digits`. The `g`
  // that ends a 64-character hash is reported at position 63, counted from zero.
  return {
      // Branch diff.
      {"branchDiffChangeBegin", R"({"changesCount":0})", R"({"changesCount":0})"},
      {"branchDiffChangeBegin", R"({"changesCount":4294967296})", R"({"changesCount":4294967296})"},
      {"branchDiffChangeBegin", R"({"changesCount":-1})",
       "! invalid value: integer `-1`, expected usize"},
      {"branchDiffConflictBegin", R"({"conflictsCount":1.5})",
       "! invalid type: floating point `1.5`, expected usize"},
      {"branchDiffChange", R"({"change":)" + node + "}", R"({"change":)" + node + "}"},
      {"branchDiffChange", R"({"change":["move","b",false,"a"]})", R"({"change":)" + node + "}"},
      {"branchDiffChange", R"({"change":["move","b",false]})",
       "! invalid length 3, expected struct VornBranchDiffNodeData with 4 elements"},
      {"branchDiffChange", R"([["keep","b",true,""]])",
       R"({"change":{"action":"keep","path":"b","automerged":true,"fromPath":""}})"},
      {"branchDiffChange", R"({"change":{"action":"add","path":"b","automerged":false}})",
       "! missing field `fromPath`"},
      {"branchDiffChange",
       R"({"change":{"action":"Add","path":"b","automerged":false,"fromPath":""}})",
       "! unknown variant `Add`, expected one of `keep`, `add`, `delete`, `move`, `copy`"},
      {"branchDiffChange",
       R"({"change":{"action":"rename","path":"b","automerged":false,"fromPath":""}})",
       "! unknown variant `rename`, expected one of `keep`, `add`, `delete`, `move`, `copy`"},
      {"branchDiffChange",
       R"({"change":{"action":{"delete":null},"path":"b","automerged":false,"fromPath":""}})",
       R"({"change":{"action":"delete","path":"b","automerged":false,"fromPath":""}})"},
      {"branchDiffChange", R"({"change":{"action":"add","path":"b","automerged":0,"fromPath":""}})",
       "! invalid type: integer `0`, expected a boolean"},
      {"branchDiffConflict", R"({"sourceChange":)" + node + "}", "! missing field `targetChange`"},
      {"branchDiffConflict", R"({"sourceChange":null,"targetChange":)" + node + "}",
       "! invalid type: unit value, expected struct VornBranchDiffNodeData"},
      {"branchDiffConflict",
       R"({"sourceChange":)" + node +
           R"(,"targetChange":{"action":"add","path":"b","fromPath":""}})",
       "! missing field `automerged`"},
      {"branchDiffConflict", "[" + node + R"(,["copy","c",true,"a"]])",
       R"({"sourceChange":)" + node +
           R"(,"targetChange":{"action":"copy","path":"c","automerged":true,"fromPath":"a"}})"},
      {"branchDiffEnd", R"({"unused":7,"other":[1]})", R"({"unused":7})"},
      {"branchDiffConflictEnd", R"({"unused":7})", R"({"unused":7})"},
      {"branchDiffChangeEnd", R"({})", "! missing field `unused`"},
      {"branchDiffBegin", R"({})", "! missing field `unused`"},
      {"branchDiffChangeEnd", R"({"unused":"7"})", "! invalid type: string \"7\", expected u32"},
      // Branch push.
      {"branchPush", push, push},
      {"branchPush", push_values, push},
      {"branchPush",
       R"({"flagLayer":false,"flagLink":false,"flagDefault":true,"flagAlreadyPushed":false,)"
       R"("localHistory":2,"remoteHistory":0,"localRevision":")" +
           kHash + R"(","remoteRevision":")" + zero + R"(","branchName":"main","branch":")" + id +
           R"(","repository":")" + id + R"(","extra":{"x":[]},"remote":"r"})",
       push},
      {"branchPush", R"({"remote":"r",)" + push.substr(1, push.size() - 1),
       "! duplicate field `remote`"},
      {"branchPush", push.substr(0, push.rfind(',')) + "}", "! missing field `flagLayer`"},
      {"branchPush", push_values.substr(0, push_values.rfind(',')) + "]",
       "! invalid length 11, expected struct VornBranchPushEventData with 12 elements"},
      {"branchPush",
       R"(["r",")" + id + R"(",")" + std::string(31, '1') + R"(","main",")" + zero + R"(",")" +
           kHash + R"(",0,2,false,true,false,false])",
       "! Odd number of digits"},
      {"branchPush",
       R"(["r",")" + id + R"(",")" + id + R"(","main",")" + std::string(63, '0') + "g" + R"(",")" +
           kHash + R"(",0,2,false,true,false,false])",
       "! Invalid character 'g' at position 63"},
      {"branchPushRevisionPushEnd", push_end("18446744073709551615", R"(,"message":"")", "true"),
       push_end("18446744073709551615", R"(,"message":"")", "true")},
      {"branchPushRevisionPushEnd", push_end("1", "", "false"), "! missing field `message`"},
      {"branchPushRevisionPushEnd", push_end("1", R"(,"message":null)", "false"),
       "! invalid type: unit value, expected a string"},
      {"branchPushRevisionPushEnd", push_end("1", R"(,"message":"m")", "1"),
       "! invalid type: integer `1`, expected a boolean"},
      {"branchPushRevisionPushEnd", push_end("-1", R"(,"message":"m")", "false"),
       "! invalid value: integer `-1`, expected u64"},
      {"branchPushRevisionPushEnd", push_end("1.5", R"(,"message":"m")", "false"),
       "! invalid type: floating point `1.5`, expected u64"},
      {"branchPushFragmentBegin", R"([3,0])", R"({"fragments":3,"bytesTotal":0})"},
      {"branchPushFragmentProgress",
       R"({"complete":9,"count":0,"bytesTransferred":0,"bytesTotal":0})",
       R"({"complete":9,"count":0,"bytesTransferred":0,"bytesTotal":0})"},
      {"branchPushFragmentEnd", R"({"fragments":1})", "! missing field `bytesTransferred`"},
      {"branchPushRevisionUpdateBegin",
       "[" + q + kHash + q + "," + q + zero + q + "," + q + kHash + q + "]",
       R"({"revision":")" + kHash + R"(","oldParent":")" + zero + R"(","newParent":")" + kHash +
           R"("})"},
      {"branchPushRevisionUpdateEnd", R"([])",
       "! invalid length 0, expected struct VornBranchPushRevisionUpdateEndEventData with 1 "
       "element"},
      {"branchPushBranchCreateBegin",
       R"({"repository":")" + std::string(33, '1') + R"(","branch":")" + id +
           R"(","localRevision":")" + zero + R"("})",
       "! Odd number of digits"},
      {"branchPushBranchCreateEnd", R"({"remoteRevision":")" + zero + R"("})",
       R"({"remoteRevision":")" + zero + R"("})"},
      {"branchPushRevisionPushBegin", R"({"repository":")" + id + R"(","branch":")" + id + R"("})",
       "! missing field `remoteRevision`"},
      {"branchPushRevisionPushUpdate", "[" + q + kHash + q + "," + q + zero + q + ",-1]",
       "! invalid value: integer `-1`, expected u64"},
      // Merge.
      {"branchMergeStartEnd", start_end("1"), start_end("1")},
      {"branchMergeStartEnd", start_end("2"), start_end("2")},
      {"branchMergeStartEnd", start_end("true"), "! invalid type: boolean `true`, expected u8"},
      {"branchMergeStartEnd", start_end("256"), "! invalid value: integer `256`, expected u8"},
      {"branchMergeStartEnd", R"([[1,2,3,4,5,6,7,8,true],")" + kHash + R"(",0])", start_end("0")},
      {"branchMergeStartEnd", "[" + stats + R"(,")" + kHash + R"("])",
       "! invalid length 2, expected struct VornBranchMergeStartEndEventData with 3 elements"},
      {"branchMergeLinkSkipped", R"({"linkPath":"l","repository":")" + id + R"(","reason":7})",
       R"({"linkPath":"l","repository":")" + id + R"(","reason":7})"},
      {"branchMergeLinkSkipped", R"(["l",")" + id + R"(",9])",
       R"({"linkPath":"l","repository":")" + id + R"(","reason":9})"},
      {"branchMergeLinkSkipped", R"({"linkPath":"l","repository":")" + id + R"(","reason":-1})",
       "! invalid value: integer `-1`, expected u8"},
      {"branchMergeAbortEnd", R"({"unused":5})", R"({"unused":5})"},
      {"branchMergeAbortEnd", R"({"unused":4294967296})",
       "! invalid value: integer `4294967296`, expected u32"},
      {"branchMergeAbortBegin", R"({})", "! missing field `stateStagedRevision`"},
      {"branchMergeAbortBegin", R"({"stateStagedRevision":")" + kHash + R"("})",
       "! missing field `stateCurrentRevision`"},
      {"branchMergeConflictFile", R"({"path":""})", R"({"path":""})"},
      {"branchMergeResolveRevision", "[" + q + id + q + "]",
       "! invalid length 1, expected struct VornBranchMergeResolveRevisionEventData with 2 "
       "elements"},
      {"branchMergeStartBegin",
       R"({"branch":")" + id + R"(","message":"m","revision":")" + kHash +
           R"(","revisionNumber":3})",
       R"({"branch":")" + id + R"(","revision":")" + kHash + R"(","revisionNumber":3})"},
      {"branchMergeUnresolveRevision",
       R"({"repository":")" + std::string(33, '1') + R"(","revision":")" + kHash + R"("})",
       "! Odd number of digits"},
      // Merge into.
      {"branchMergeIntoFile", R"(["p","move",0,false,false,true])", into_file},
      {"branchMergeIntoFile", R"(["p","move",0,false,false])",
       "! invalid length 5, expected struct VornBranchMergeIntoFileEventData with 6 elements"},
      {"branchMergeIntoFile", R"(["p","Move",0,false,false,true])",
       "! unknown variant `Move`, expected one of `keep`, `add`, `delete`, `move`, `copy`"},
      {"branchMergeIntoFile", R"(["p",{"copy":null},0,true,true,true])",
       R"({"path":"p","action":"copy","size":0,"isFile":true,"isDirectory":true,"isLink":true})"},
      {"branchMergeIntoFile", R"(["p","add",0,1,false,false])",
       "! invalid type: integer `1`, expected a boolean"},
      {"branchMergeIntoFileBegin", R"({"count":-1})",
       "! invalid value: integer `-1`, expected usize"},
      {"branchMergeIntoFragmentProgress", R"({"complete":5,"count":-1})",
       "! invalid value: integer `-1`, expected u64"},
      {"branchMergeIntoFragmentProgress", R"({"complete":5,"count":0})",
       R"({"complete":5,"count":0})"},
      {"branchMergeIntoRevision", R"({"revisionNumber":2,"revision":")" + kHash + R"("})",
       R"({"revision":")" + kHash + R"(","revisionNumber":2})"},
      {"branchMergeIntoSyncEnd", R"({"count":3,"fragments":4})", R"({"count":3})"},
      {"branchMergeIntoFragmentEnd", R"({"fragments":-1})",
       "! invalid value: integer `-1`, expected u64"},
      // Cherry-pick.
      {"cherryPickStartBegin", pick_begin, pick_begin},
      {"cherryPickStartBegin",
       R"({"branch":")" + id + R"(","revision":")" + kHash + R"(","revisionNumber":-1})",
       "! invalid value: integer `-1`, expected u64"},
      {"cherryPickStartBegin",
       R"({"branch":")" + id + R"(","revision":")" + kHash + R"(","revisionNumber":1.5})",
       "! invalid type: floating point `1.5`, expected u64"},
      {"cherryPickStartBegin",
       R"({"branch":")" + id + R"(","revision":")" + kHash + R"(","revisionNumber":"12"})",
       "! invalid type: string \"12\", expected u64"},
      {"cherryPickStartBegin", "[" + q + id + q + "," + q + kHash + q + "]",
       "! invalid length 2, expected struct VornCherryPickStartBeginEventData with 3 elements"},
      {"cherryPickStartEnd", start_end("255"), start_end("255")},
      {"cherryPickStartEnd", start_end("256"), "! invalid value: integer `256`, expected u8"},
      {"cherryPickStartEnd", start_end("true"), "! invalid type: boolean `true`, expected u8"},
      {"cherryPickStartEnd",
       R"({"stats":[1,2,3,4,5,6,7,8,true],"signature":")" + kHash + R"(","hasConflicts":1})",
       start_end("1")},
      {"cherryPickStartEnd",
       R"({"stats":[1,2,3,4,5,6,7,8],"signature":")" + kHash + R"(","hasConflicts":1})",
       "! invalid length 8, expected struct VornRevisionSyncProgressEventData with 9 elements"},
      {"cherryPickStartEnd", R"({"hasConflicts":1})", "! missing field `stats`"},
      {"cherryPickStartEnd",
       R"({"stats":{"fileUpdate":-1},"signature":")" + kHash + R"(","hasConflicts":1})",
       "! invalid value: integer `-1`, expected usize"},
      {"cherryPickAbortEnd", R"({"unused":4294967295})", R"({"unused":4294967295})"},
      {"cherryPickAbortEnd", R"({"unused":4294967296})",
       "! invalid value: integer `4294967296`, expected u32"},
      {"cherryPickAbortEnd", R"({"unused":-1})", "! invalid value: integer `-1`, expected u32"},
      {"cherryPickAbortEnd", R"({})", "! missing field `unused`"},
      {"cherryPickConflictFile", R"({"path":""})", R"({"path":""})"},
      {"cherryPickResolveRevision",
       R"({"repository":")" + id + R"(","extra":[1,2],"revision":")" + kHash + R"("})", staged},
      {"cherryPickResolveRevision",
       R"({"repository":")" + id + R"(","repository":")" + id + R"(","revision":")" + kHash +
           R"("})",
       "! duplicate field `repository`"},
      {"cherryPickResolveFile", R"(["p"])", R"({"path":"p"})"},
      // Revert.
      {"revertStartBegin", "[" + q + id + q + "," + q + kHash + q + "]",
       "! invalid length 2, expected struct VornRevertStartBeginEventData with 3 elements"},
      {"revertStartEnd",
       R"({"stats":)" + stats.substr(0, stats.rfind(',')) + R"(},"signature":")" + kHash +
           R"(","hasConflicts":0})",
       "! missing field `discoveryComplete`"},
      {"revertAbortBegin", R"("x")",
       "! invalid type: string \"x\", expected struct VornRevertAbortBeginEventData"},
      {"revertResolveFile", R"({"Path":"x"})", "! missing field `path`"},
      {"revertUnresolveRevision", staged, staged},
  };
}

TEST(EventCodec, BranchChangeRecordsAgreeOnEveryPath) {
  for (const Case& c : branch_change_cases()) run(c);
}

// A merge, cherry-pick or revert record's content decodes as its counterparts' do, to the same
// values; only the failure texts name each family's own record.
TEST(EventCodec, MergeCherryPickAndRevertShareTheirShapes) {
  const std::string id = std::string(32, '1');
  struct Shape {
    const char* what;  // the merge family's name less its prefix, and the others'
    std::string data;
  };
  // Objects and arrays are mixed, and the last row gives `revision` before `repository`, so the
  // comparison also covers the reordering into canonical form. The data is meant to decode,
  // because a failure text can carry the record's own name and would then differ between families.
  const Shape shapes[] = {
      {"StartBegin", R"([")" + id + R"(",")" + kHash + R"(",3])"},
      {"StartEnd", R"([[1,2,3,4,5,6,7,8,false],")" + kHash + R"(",1])"},
      {"AbortBegin", R"([")" + kHash + R"(",")" + kHash + R"("])"},
      {"AbortEnd", R"({"unused":7})"},
      {"ConflictFile", R"({"path":"a/b"})"},
      {"ResolveFile", R"(["x"])"},
      {"UnresolveFile", R"(["y"])"},
      {"ResolveRevision", R"([")" + id + R"(",")" + kHash + R"("])"},
      {"UnresolveRevision", R"({"revision":")" + kHash + R"(","repository":")" + id + R"("})"},
  };
  for (const Shape& shape : shapes) {
    // The merge family's result is the reference, taken with the array form of the envelope. For
    // the first shape the tag is `branchMergeStartBegin`, compared below with
    // `cherryPickStartBegin` and `revertStartBegin`.
    const std::string merge = outcome(R"({"Event":["branchMerge)" + std::string(shape.what) +
                                      R"(",)" + shape.data + "]}");
    // Keeps a shared failure from passing as agreement: tags that fail with the same text would
    // compare equal below. The check stands in the test body, so it ends the whole test and not
    // just this shape.
    ASSERT_EQ(merge.rfind("! ", 0), std::string::npos) << shape.what << " " << merge;
    for (const char* family : {"cherryPick", "revert"})
      EXPECT_EQ(outcome(R"({"Event":[")" + std::string(family) + shape.what + R"(",)" + shape.data +
                        "]}"),
                merge)
          << family << shape.what;
  }
  // Positions in the event table, written as numbers so that a moved name is noticed. The two
  // families order their file events differently: cherry-pick has the conflict at 50 before the
  // resolve at 53, revert has the resolve at 59 before the conflict at 61. An index in one family
  // can't be worked out from the other by adding a constant.
  EXPECT_EQ(ve::event_index("cherryPickConflictFile"), 50u);
  EXPECT_EQ(ve::event_index("cherryPickResolveFile"), 53u);
  EXPECT_EQ(ve::event_index("revertResolveFile"), 59u);
  EXPECT_EQ(ve::event_index("revertConflictFile"), 61u);
}

// The place in a failure text is counted over the whole message and not from the start of the
// data. In the first message `-1` occupies columns 49 and 50, and the reader has just finished it
// when the range check fails.
TEST(EventCodec, FailuresArePlacedInTheMessage) {
  // Tag first: where the reader stands in the record; data first: where the tag ends.
  EXPECT_EQ(outcome(R"({"Event":{"tagName":"progress","data":{"unused":-1}}})"),
            "! invalid value: integer `-1`, expected u32 at line 1 column 50");
  // The data ends at column 30, but it can't be checked until the tag is known. The closing quote
  // of `progress` is column 51, and the failure is placed at 52, on the brace that follows it.
  EXPECT_EQ(outcome(R"({"Event":{"data":{"unused":-1},"tagName":"progress"}})"),
            "! invalid value: integer `-1`, expected u32 at line 1 column 52");
  EXPECT_EQ(outcome("{\"Event\":{\"tagName\":\"progress\",\n\"data\":{}}}"),
            "! missing field `unused` at line 2 column 9");
}

// These failures belong to the wrapper around the record. A repeated `tagName` or `data` is
// refused even when the other member stands between the two copies, at a point where a valid tag
// and its data have both been read.
TEST(EventCodec, EnvelopeFailures) {
  struct {
    std::string message;
    std::string text;
  } rows[] = {
      {R"({"Event":{"tagName":"progress"}})", "missing field `data`"},
      {R"({"Event":{"data":{"unused":1}}})", "missing field `tagName`"},
      {R"({"Event":{}})", "missing field `tagName`"},
      {R"({"Event":{"tagName":"end","tagName":"end","data":[1]}})", "duplicate field `tagName`"},
      {R"({"Event":{"data":[1],"data":[1],"tagName":"end"}})", "duplicate field `data`"},
      {R"({"Event":{"tagName":"end","data":[1],"data":[1]}})", "duplicate field `data`"},
      {R"({"Event":{"tagName":"end","data":[1],"tagName":"end"}})", "duplicate field `tagName`"},
      {R"({"Event":{"tagName":5,"data":[1]}})", "expected value"},
      {R"({"Event":{"tagName":{"end":1},"data":[1]}})", "invalid type: integer `1`, expected unit"},
      {R"({"Event":{"tagName":{"end":null,"x":1},"data":[1]}})", "expected value"},
      {R"({"Event":[]})", "invalid length 0, expected adjacently tagged enum VornEvent"},
      {R"({"Event":["end"]})", "invalid length 1, expected adjacently tagged enum VornEvent"},
      {R"({"Event":["end",[1],3]})", "trailing characters"},
      {R"({"Event":["end",[1],]})", "trailing comma"},
      {R"({"Event":[{"end":null},[1]]})", "invalid type: map, expected variant identifier"},
      {R"({"Event":null})", "invalid type: unit value, expected adjacently tagged enum VornEvent"},
      {R"({"Event":{"tagName":"end","data":{"unused":"x"}}})",
       "invalid type: string \"x\", expected u32"},
      {R"({"Event":{"data":{"unused":"x"},"tagName":"end"}})",
       "invalid type: string \"x\", expected u32"},
  };
  // The place is cut off because this table is about the wording; the placement test above covers
  // positions. The table also leaves out the `! ` that `outcome` puts before a failure, so it is
  // added here.
  for (const auto& row : rows)
    EXPECT_EQ(without_place(outcome(row.message)), "! " + row.text) << row.message;
  // Other members anywhere are skipped.
  EXPECT_EQ(outcome(R"({"Event":{"a":1,"tagName":"end","b":[{}],"data":[3],"c":null}})"),
            R"({"unused":3})");
  // In the object form a tag may be written as a map from its name to null. The array form does
  // not take that, and the table above wants `expected variant identifier` for it. A value other
  // than null, or a second key in the map, fails as well.
  EXPECT_EQ(outcome(R"({"Event":{"tagName":{"end":null},"data":[3]}})"), R"({"unused":3})");
  // The unknown-variant text lists all 230 names in order.
  const std::string unknown = outcome(R"({"Event":{"tagName":"BranchCreate","data":{}}})");
  // The search text runs past the last name into ` at`, where the place begins. This shows that
  // these two names end the list, with no further one after them.
  EXPECT_NE(unknown.find("`revisionTreeBatchComplete`, `revisionTreeMetadataClearComplete` at"),
            std::string::npos);
}

// Covers the layer outside the event: a message is one object with a single member, `Event` or
// `ApiResult`. Spaces, tabs and line breaks between tokens are accepted, the names are
// case-sensitive, and text after the closing brace is an error.
TEST(EventCodec, ReplyMessages) {
  struct {
    std::string payload;
    // Holds the text as `outcome` returns it, `! ` included but without the place. This table can
    // therefore mix successes and failures, which the envelope table can't.
    std::string outcome;
  } rows[] = {
      {R"({"ApiResult":0})", "result 0"},
      {" {\n \"ApiResult\" :\t-1 \r\n} \n", "result -1"},
      {R"({"ApiResult":2147483648})", "! invalid value: integer `2147483648`, expected i32"},
      {R"({"ApiResult":1.0})", "! invalid type: floating point `1.0`, expected i32"},
      {R"({"ApiResult":"1"})", "! invalid type: string \"1\", expected i32"},
      {R"("ApiResult")", "! invalid type: unit variant, expected newtype variant"},
      {R"({"apiResult":0})", "! unknown variant `apiResult`, expected `Event` or `ApiResult`"},
      {R"({})", "! expected value"},
      {R"({"ApiResult":0,"Event":1})", "! expected value"},
      {R"({"ApiResult":0} x)", "! trailing characters"},
      {"", "! EOF while parsing a value"},
      {R"({"ApiResult":0)", "! EOF while parsing an object"},
      {R"({"Event":null})",
       "! invalid type: unit value, expected adjacently tagged enum VornEvent"},
  };
  // The first character decides how a row is compared: a failure loses its place first, while a
  // text such as `result 0` is compared whole.
  for (const auto& row : rows)
    EXPECT_EQ(row.outcome[0] == '!' ? without_place(outcome(row.payload)) : outcome(row.payload),
              row.outcome)
        << row.payload;
  // `{"ApiResult":0` takes 14 columns, so the refusal falls on the comma at 15: a second member is
  // refused before its name is read.
  EXPECT_EQ(outcome(R"({"ApiResult":0,"Event":1})"), "! expected value at line 1 column 15");
  // With no input there is no character to point at, so the column is 0 while the line is still 1.
  EXPECT_EQ(outcome(""), "! EOF while parsing a value at line 1 column 0");
}

TEST(EventCodec, NestingBoundCountsTheWholeMessage) {
  // The message and the envelope are two levels; 125 more fit in a skipped member.
  auto message = [](int levels) {
    // Puts `levels` nested arrays into a member the envelope does not know, ahead of the tag. The
    // member is skipped and reaches no record, yet its depth counts all the same.
    return R"({"Event":{"x":)" + std::string(levels, '[') + std::string(levels, ']') +
           R"(,"tagName":"end","data":[1]}})";
  };
  // 125 arrays and the two objects around them make 127 levels, which pass. One more array makes
  // 128 and is refused, so the two checks pin the bound from both sides.
  EXPECT_EQ(outcome(message(125)), R"({"unused":1})");
  EXPECT_EQ(without_place(outcome(message(126))), "! recursion limit exceeded");
  // Held data counts the levels around it as well.
  auto held = [](int levels) {
    // Here the deep value is the data itself and the tag comes last, so the data has to be held
    // first. The outermost array is the record by position, and the second array sits where
    // `unused`, a u32, belongs.
    return R"({"Event":{"data":)" + std::string(levels, '[') + "1" + std::string(levels, ']') +
           R"(,"tagName":"end"}})";
  };
  // At 127 levels in all, the data is held and the record's own type failure comes out, which
  // shows that depth was not the obstacle. At 128 the depth failure takes its place.
  EXPECT_EQ(without_place(outcome(held(125))), "! invalid type: sequence, expected u32");
  EXPECT_EQ(without_place(outcome(held(126))), "! recursion limit exceeded");
}

TEST(EventCodec, InstanceIdAndFragment) {
  // Gives one string for either result: the failure text without its place, or the record written
  // again. The encoder's result is dereferenced unchecked, so the helper is meant for ids that
  // encode.
  auto decode_id = [](const std::string& json) -> std::string {
    auto r = ve::decode_record<vb::VornInstanceId>(json);
    if (!r) return without_place(r.error().message);
    return *ve::encode_record(*r);
  };
  // Ends in 255, the largest byte, and has no value twice, so a shifted or reversed array would
  // show. The case with 256 changes just this last value.
  std::string sixteen = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
  EXPECT_EQ(decode_id(R"({"data":)" + sixteen + "}"), R"({"data":)" + sixteen + "}");
  EXPECT_EQ(decode_id(R"({"data":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]})"),
            "invalid length 15, expected an array of length 16");
  // A seventeenth element is not counted: the reader has its 16 and expects the closing bracket,
  // so the comma after the value 15 gives `trailing characters`. A short array can be named with
  // its length, because its end has been seen.
  EXPECT_EQ(decode_id(R"({"data":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]})"),
            "trailing characters");
  EXPECT_EQ(decode_id(R"({"data":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]})"),
            "invalid value: integer `256`, expected u8");
  // The empty array stands for the id record without its one member, not for an empty `data`. That
  // is why the text asks for 1 element and not for 16.
  EXPECT_EQ(decode_id(R"([])"), "invalid length 0, expected struct InstanceId with 1 element");
  // By position the order is flags, payload size, content size. The keys written back have
  // underscores, unlike keys such as `bytesTotal`, and the `fragmentWrite` cases depend on it:
  // `sizePayload` inside a fragment is skipped as an unknown member, and `size_payload` is then
  // reported missing.
  auto f = ve::decode_record<vb::VornFragment>(R"([1,2,3])");
  ASSERT_TRUE(f);
  EXPECT_EQ(*ve::encode_record(*f), R"({"flags":1,"size_payload":2,"size_content":3})");
  EXPECT_EQ(without_place(ve::decode_record<vb::VornFragment>(R"([1,2])").error().message),
            "invalid length 2, expected struct Fragment with 3 elements");
}

TEST(EventCodec, CountRecordsDecodeInBothShapes) {
  // `totalCount` is given first although it is the row's last member, and `from_path` is no member
  // at all: the object form must match by name and skip what it does not know. The members' values
  // 1 to 9 are all different, so the two counters checked below can't have received a neighbour's
  // number.
  auto stage = ve::decode_record<vb::VornFileStageCountData>(
      R"({"totalCount":9,"directoryModifyCount":1,"directoryAddCount":2,"directoryDeleteCount":3,)"
      R"("directoryMoveCount":4,"fileModifyCount":5,"fileAddCount":6,"fileDeleteCount":7,)"
      R"("fileMoveCount":8,"from_path":1})");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->total_count, 9u);
  EXPECT_EQ(stage->file_move_count, 8u);
  // Ten positions: nine counters, then the boolean. Reading `bytes_total` as 9 pins the ninth
  // slot. The nine-value array below fails on its length, since `discoveryComplete` has no default
  // to fall back on.
  auto commit = ve::decode_record<vb::VornRevisionCommitCountData>("[1,2,3,4,5,6,7,8,9,true]");
  ASSERT_TRUE(commit);
  EXPECT_TRUE(commit->discovery_complete);
  EXPECT_EQ(commit->bytes_total, 9u);
  EXPECT_EQ(without_place(ve::decode_record<vb::VornRevisionCommitCountData>("[1,2,3,4,5,6,7,8,9]")
                              .error()
                              .message),
            "invalid length 9, expected struct VornRevisionCommitCountData with 10 elements");
  // The length is right here, with the boolean as the ninth value, so the failure comes from the
  // type: `1` is not taken for true.
  EXPECT_EQ(without_place(ve::decode_record<vb::VornRepositoryCloneCountData>("[1,2,3,4,5,6,7,8,1]")
                              .error()
                              .message),
            "invalid type: integer `1`, expected a boolean");
  // Several members are missing, and the failure names the first of them in the row's order, the
  // one right after the member that is given.
  EXPECT_EQ(without_place(
                ve::decode_record<vb::VornFileUnstageCountData>(R"({"directoryUnstagedCount":1})")
                    .error()
                    .message),
            "missing field `directoryDiscardedCount`");
  // The fourth slot is a u64 count. A fraction is reported as a wrong type and not rounded to 4 or
  // 5.
  EXPECT_EQ(
      without_place(ve::decode_record<vb::VornFileResetCountData>("[1,2,3,4.5]").error().message),
      "invalid type: floating point `4.5`, expected u64");
}

TEST(EventCodec, EncoderWritesTheEmittersBytes) {
  // `level` is a number in memory and a name in JSON: 5 picks `error`, the sixth of `none`,
  // `trace`, `debug`, `info`, `warn`, `error`. `location` is not set and must come out as an empty
  // text, not as null.
  vb::VornLogEventData log;
  log.level = 5;
  log.category = 0;
  log.timestamp = 1700000000000;
  log.message = vb::vorn_text_from("Failed to send command to Vorn service because: \"x\"\n");
  EXPECT_EQ(
      *ve::encode_event(log),
      R"({"tagName":"log","data":{"level":"error","category":0,"timestamp":1700000000000,)"
      R"("location":"","message":"Failed to send command to Vorn service because: \"x\"\n"}})");
  // The record holds the text made by `vorn_text_from`, and it is given back here, after the
  // encoder has read it.
  ve::release_record(log);
  // The byte 0xff can't occur in UTF-8, so the encoder reports a failure instead of writing
  // replacement characters; the library's own builders do write them, as the row-writer test
  // shows. After the failed encode the record still holds its text and is released the same way.
  vb::VornErrorEventData error;
  error.error_type = 4294967295u;
  error.error_inner = vb::vorn_text_from("bad \xff");
  EXPECT_FALSE(ve::encode_record(error));
  ve::release_record(error);
  // Six names make 0 to 5 valid, so 6 has no name to write. No text was put into this record, so
  // there is nothing to release.
  vb::VornLogEventData bad;
  bad.level = 6;
  EXPECT_FALSE(ve::encode_record(bad));
}

// Random records of every row, written and read back: the same bytes again.
class RandomFill {
 public:
  // The C++ standard lays down the sequence of `mt19937_64` for a given seed, so a failing round
  // comes back on the next run. The standard's distribution classes give no such promise; the
  // methods here work on the raw numbers with `%`, shifts and casts.
  explicit RandomFill(unsigned seed) : rng_(seed) {}

  // `out` must already hold an initialised record, as `Scratch` and the list branch of `field`
  // provide. A field row gives the address of its member inside `out`, and `field` writes there by
  // kind. `depth` is 0 for the outer record and rises by one for each record nested in it, which
  // limits how far lists go.
  void record(const ve::RecordRow& row, void* out, int depth = 0) {
    for (const ve::FieldRow& f : row.fields) field(f, f.at(out), depth);
  }

 private:
  // The values all come from this one sequence. Adding or moving a draw changes what is generated
  // after it, so the same seed then tests another set of records.
  std::uint64_t u() { return rng_(); }
  // Joins pieces that test the JSON writer: quote, backslash, line break, a control byte, a slash,
  // and characters of two and four UTF-8 bytes. Each piece is valid UTF-8 by itself, and so is a
  // join of them. An invalid byte added here would make the encoder refuse the record and stop the
  // tests at their ASSERT.
  std::string text() {
    static const char* pieces[] = {"a",    "\xc3\xa9",         "\"", "\\", "\n",
                                   "\x01", "\xf0\x9f\x98\x80", "/",  " "};
    std::string s;
    // The number of pieces, 0 to 4, is drawn once when the loop starts; 0 gives an empty text.
    for (int i = static_cast<int>(u() % 5); i > 0; --i) s += pieces[u() % std::size(pieces)];
    // About one text in seven ends in a NUL byte. It has to survive the round trip, so the codec
    // must go by a text's stored length and not stop at the first NUL.
    if (u() % 7 == 0) s.push_back('\0');
    return s;
  }
  // Takes a fresh draw for each byte and keeps its low 8 bits. `n` may be 0, as for an empty list,
  // and then `p` is not touched.
  void bytes(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(u());
  }

  // Writes one member through an untyped address, so the cast in a branch must match the member
  // type its kind stands for; a wrong width would overwrite a neighbour or leave part of the
  // member unset. A kind added to the enum needs a branch here, since without one the member keeps
  // its initial value and its random tests check nothing.
  void field(const ve::FieldRow& f, void* at, int depth) {
    using ve::Kind;
    switch (f.kind) {
      case Kind::U8:
        *static_cast<std::uint8_t*>(at) = static_cast<std::uint8_t>(u());
        break;
      case Kind::U16:
        *static_cast<std::uint16_t*>(at) = static_cast<std::uint16_t>(u());
        break;
      case Kind::U32:
        *static_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(u());
        break;
      // The shift by 0 to 63 bits spreads the values over short and long numbers. Without it about
      // half would be 2^63 or more, while a shift of 60 leaves at most 15. `Usize` shares the
      // branch because the member behind it is 64 bits wide.
      case Kind::U64:
      case Kind::Usize:
        *static_cast<std::uint64_t*>(at) = u() >> (u() % 64);
        break;
      case Kind::I32:
        *static_cast<std::int32_t*>(at) = static_cast<std::int32_t>(u());
        break;
      case Kind::I64:
        *static_cast<std::int64_t*>(at) = static_cast<std::int64_t>(u());
        break;
      // Stores 0 or 1 as a byte. Other byte values are not valid for a C++ bool, so the draw is
      // reduced and not just truncated as for the integers.
      case Kind::Bool:
        *static_cast<std::uint8_t*>(at) = u() % 2;
        break;
      case Kind::Text:
        *static_cast<vb::VornText*>(at) = vb::vorn_text_from(text());
        break;
      case Kind::Hash:
        bytes(static_cast<std::uint8_t*>(at), 32);
        break;
      case Kind::Id:
        bytes(static_cast<std::uint8_t*>(at), 16);
        break;
      // 48 bytes are a 32-byte hash followed by a 16-byte context, the same split as in the text
      // form of 64 and 32 hex digits.
      case Kind::Address:
        bytes(static_cast<std::uint8_t*>(at), 48);
        break;
      // Two 32-byte hashes side by side; in JSON they are an array that must have exactly two
      // elements.
      case Kind::ParentPair:
        bytes(static_cast<std::uint8_t*>(at), 64);
        break;
      case Kind::Bytes16:
        bytes(static_cast<std::uint8_t*>(at), 16);
        break;
      // Zero to three texts. `items` is moved into the array, which then holds the texts, so
      // nothing is released here; the `Scratch` around the record does that through the row.
      case Kind::TextList: {
        std::vector<vb::VornText> items(u() % 4);
        for (auto& t : items) t = vb::vorn_text_from(text());
        *static_cast<vb::VornArray<vb::VornText>*>(at) = vb::vorn_array_from_vec(std::move(items));
        break;
      }
      case Kind::ByteList: {
        std::vector<std::uint8_t> items(u() % 6);
        bytes(items.data(), items.size());
        *static_cast<vb::VornArray<std::uint8_t>*>(at) = vb::vorn_array_from_vec(std::move(items));
        break;
      }
      case Kind::RecordList: {
        const ve::RecordRow& row = *f.nested();
        // Lists end below the third level: at depths 0 to 2 a list gets 0 to 3 records, and from
        // depth 3 on it is empty and no number is drawn. This bounds the recursion and the size of
        // the JSON, with at most 3 * 3 * 3 innermost records along one chain of lists.
        const std::size_t n = depth > 2 ? 0 : u() % 4;
        // Plain bytes are the storage, because the C++ type of the records is not known here, only
        // its size. They start as zeros and not as records, so each slot goes through `init`
        // before it is filled.
        std::vector<std::byte> raw(n * row.size);
        for (std::size_t i = 0; i < n; ++i) {
          row.init(raw.data() + i * row.size);
          record(row, raw.data() + i * row.size, depth + 1);
        }
        // Hands the filled records to the list member. After that `raw` goes away as plain bytes:
        // no destructor and no release runs for the records in it, so what they hold passes on
        // with the list.
        f.list_from(at, raw.data(), n);
        break;
      }
      // The nested record lies inside the outer one, so no storage is made. Depth rises here as
      // well, which means that plain nesting counts towards the limit on lists.
      case Kind::Record:
        record(*f.nested(), at, depth + 1);
        break;
      // Stays below the number of names in the set. A larger number has no name, and the encoder
      // would refuse the record as it does for a log level of 6.
      case Kind::ValueSet:
        *static_cast<std::uint32_t*>(at) = static_cast<std::uint32_t>(u() % f.values->names.size());
        break;
      case Kind::Tagged: {
        auto& v = *static_cast<vb::VornMetadataValue*>(at);
        v = vb::VornMetadataValue{};
        // Seven kinds: address, boolean, binary, context, hash, numeric and string. A new kind
        // needs this 7 raised, or it is not drawn. The value was reset just before, so members
        // that the drawn kind does not use have their defaults.
        v.kind = static_cast<vb::VornMetadataKind>(u() % 7);
        switch (v.kind) {
          case vb::VornMetadataKind::Boolean:
            v.boolean = u() % 2;
            break;
          case vb::VornMetadataKind::Binary: {
            std::vector<std::uint8_t> b(u() % 9);
            bytes(b.data(), b.size());
            v.binary = vb::vorn_bytes_from(b.data(), b.size());
            break;
          }
          case vb::VornMetadataKind::Numeric:
            v.numeric = u();
            break;
          case vb::VornMetadataKind::String:
            v.string = vb::vorn_text_from(text());
            break;
          // Address, context and hash share the 48-byte member and land here.
          default:
            bytes(v.address.data(), 48);
        }
        // Has to come after the switch, which has filled all 48 bytes. A context keeps its first
        // 16 and clears the other 32; a hash keeps 32 and clears 16. A hash is written as 64
        // digits, so random bytes left behind it would not come back from the text.
        if (v.kind == vb::VornMetadataKind::Context) std::memset(v.address.data() + 16, 0, 32);
        if (v.kind == vb::VornMetadataKind::Hash) std::memset(v.address.data() + 32, 0, 16);
        break;
      }
      // Left as it was: the codec can't write a borrowed view, and the event rows are put through
      // `writable` before a record of theirs is filled.
      case Kind::ByteView:
        break;
    }
  }

  std::mt19937_64 rng_;
};

// A record with a borrowed byte view is never written or read as JSON.
bool writable(const ve::RecordRow& row) {
  for (const auto& f : row.fields)
    if (f.kind == ve::Kind::ByteView) return false;
  return true;
}

// The rows for the name, round-trip and record-mutation tests. Nine are fetched by type, among
// them the count records, the fragment and the instance id, so these are also tested alone and not
// just inside an event. The others are added by event number.
std::vector<const ve::RecordRow*> all_rows() {
  std::vector<const ve::RecordRow*> rows = {&ve::RowFor<vb::VornErrorDetail>::get(),
                                            &ve::RowFor<vb::VornEntry>::get(),
                                            &ve::RowFor<vb::VornFragment>::get(),
                                            &ve::RowFor<vb::VornInstanceId>::get(),
                                            &ve::RowFor<vb::VornFileStageCountData>::get(),
                                            &ve::RowFor<vb::VornFileResetCountData>::get(),
                                            &ve::RowFor<vb::VornFileUnstageCountData>::get(),
                                            &ve::RowFor<vb::VornRevisionCommitCountData>::get(),
                                            &ve::RowFor<vb::VornRepositoryCloneCountData>::get()};
  // `event_row` gives null for a variant without a row. The null test has to stand before
  // `writable`, which takes a reference to the row.
  for (std::uint32_t i = 0; i < ve::kEventVariantCount; ++i)
    if (const auto* row = ve::event_row(i); row != nullptr && writable(*row)) rows.push_back(row);
  return rows;
}

// Rows write their member names without escapes: every name of every row, nested rows too,
// is letters, digits and '_' only.
TEST(EventCodec, EveryRowMemberNameNeedsNoEscape) {
  // A work list, started with the known rows and extended by the rows nested in them. The order
  // does not matter, since a row is judged by itself.
  std::vector<const ve::RecordRow*> pending = all_rows();
  std::set<const ve::RecordRow*> seen;
  while (!pending.empty()) {
    const ve::RecordRow* row = pending.back();
    pending.pop_back();
    // Records can share a nested row, as the progress and end records of staging do with their
    // count. Skipping a row already seen avoids repeats and would also end the walk if a row
    // contained itself.
    if (!seen.insert(row).second) continue;
    for (const auto& f : row->fields) {
      EXPECT_FALSE(f.key.empty()) << row->name;
      // `isalnum` is undefined for negative arguments other than EOF, and a plain `char` may be
      // signed, hence the cast in the check.
      for (char c : f.key)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_')
            << row->name << " `" << f.key << "`";
      if (f.kind == ve::Kind::Record || f.kind == ve::Kind::RecordList)
        pending.push_back(f.nested());
    }
  }
  // Guards against a walk that checked next to nothing: with an empty table the loop above would
  // pass without a single check.
  EXPECT_GT(seen.size(), 100u);
}

// Writes a random record, reads it into a second one and writes that again. The texts are compared
// and not the memory, since pointers may differ while the content is the same. A value lost on
// either way shows; a mistake made alike in writing and reading does not, and for that there are
// the literal cases above.
TEST(EventCodec, RandomRecordsRoundTripThroughEveryPath) {
  RandomFill fill(7);
  for (const ve::RecordRow* row : all_rows()) {
    for (int round = 0; round < 60; ++round) {
      Scratch record(*row);
      fill.record(*row, record.get());
      vorn::JsonWriter first;
      ASSERT_TRUE(ve::write_record(first, *row, record.get())) << row->name;
      // The decoder gets an initialised record of its own. Both records are declared inside the
      // loop, so what they hold is released at the end of each round, and also when an ASSERT
      // leaves the test early.
      Scratch back(*row);
      auto decoded = ve::decode_record_text(first.text(), *row, back.get());
      ASSERT_TRUE(decoded) << row->name << " " << first.text() << " " << decoded.error().message;
      vorn::JsonWriter second;
      ASSERT_TRUE(ve::write_record(second, *row, back.get()));
      EXPECT_EQ(first.text(), second.text()) << row->name;
    }
  }
}

TEST(EventCodec, RandomEventsDecodeAlikeOnEveryPath) {
  RandomFill fill(11);
  for (std::uint32_t i = 0; i < ve::kEventVariantCount; ++i) {
    const ve::RecordRow* row = ve::event_row(i);
    if (row == nullptr || !writable(*row)) continue;
    for (int round = 0; round < 30; ++round) {
      Scratch record(*row);
      fill.record(*row, record.get());
      vorn::JsonWriter data;
      ASSERT_TRUE(ve::write_record(data, *row, record.get()));
      // The canonical text is both input and expectation, because it must come back unchanged from
      // the three forms. The tag is taken from the name table with the same index that gave the
      // row, so this also checks that a tag leads to its own row.
      run(Case{std::string(ve::kEventNames[i]), data.text(), data.text()});
    }
  }
}

// Seeded mutations of every row's records, decoded alone in both modes: each one decodes
// (and is released by its row) or fails with a placed text; under ASan nothing decoded
// before a failure is left behind.
TEST(EventCodec, MutatedRecordsDecodeOrFailCleanly) {
  RandomFill fill(5);
  // A second generator, apart from the one in `fill`, picks and mutates the texts. The seed
  // records therefore stay the same when a mutation takes more or fewer numbers.
  std::mt19937 rng(99);
  for (const ve::RecordRow* row : all_rows()) {
    std::vector<std::string> seeds;
    for (int i = 0; i < 4; ++i) {
      Scratch record(*row);
      fill.record(*row, record.get());
      vorn::JsonWriter out;
      ASSERT_TRUE(ve::write_record(out, *row, record.get()));
      seeds.push_back(out.take());
    }
    for (int round = 0; round < 150; ++round) {
      const std::string m = testing_support::mutate_text(seeds[rng() % seeds.size()], rng);
      // Both modes get the same mutated text, because they need not agree on it: they word some
      // failures differently, and a level written as `{"warn":{}}` passes only when the data was
      // held.
      for (ve::Mode mode : {ve::Mode::Direct, ve::Mode::Buffered}) {
        // Each mode gets a new record, released by its destructor whether or not the decoding
        // succeeded. A failed decode must therefore leave each member in a state that the row can
        // release.
        Scratch back(*row);
        auto decoded = ve::decode_record_text(m, *row, back.get(), mode);
        if (!decoded) {
          EXPECT_NE(decoded.error().message.find(" at line "), std::string::npos)
              << row->name << " " << m << " -> " << decoded.error().message;
        }
      }
    }
  }
}

TEST(EventCodec, VariantTable) {
  // 230 names mean a highest index of 229, which the last name must have. The indices checked in
  // between catch a name inserted or removed further up, which would shift the ones after it.
  EXPECT_EQ(ve::kEventNames.size(), 230u);
  EXPECT_EQ(ve::event_index("progress"), 0u);
  EXPECT_EQ(ve::event_index("branchCreate"), 11u);
  EXPECT_EQ(ve::event_index("fileInfo"), 80u);
  EXPECT_EQ(ve::event_index("linkStagedEntry"), 192u);
  EXPECT_EQ(ve::event_index("revisionTreeMetadataClearComplete"), 229u);
  // The lookup is exact in case. The result has to be empty and not 0, since 0 is the index of
  // `progress`.
  EXPECT_FALSE(ve::event_index("BranchCreate"));
  for (std::uint32_t i = 0; i < ve::kEventVariantCount; ++i) {
    // Looking up a name must lead back to its own position. This also rules out a name listed
    // twice, because one lookup can't give both positions.
    EXPECT_EQ(ve::event_index(ve::kEventNames[i]), i);
    if (const auto* row = ve::event_row(i)) {
      // The field counts are kept in a table apart from the rows, so a field added to a row has to
      // be counted there too.
      EXPECT_EQ(row->fields.size(), ve::kEventFieldCounts[i]) << ve::kEventNames[i];
      // The naming rule: the record's name less "Vorn" and "EventData", first letter lower.
      std::string name(row->name.substr(4, row->name.size() - 13));
      // The cut takes 4 characters in front and 9 behind, 13 together: `VornProgressEventData` has
      // 21, which leaves the 8 of `Progress`, and lowering the first letter gives `progress`.
      name[0] = static_cast<char>(std::tolower(name[0]));
      EXPECT_EQ(name, ve::kEventNames[i]);
    }
  }
}

}  // namespace

namespace {

// The commit's metadata events, one per kind of value, read back by the record's row and
// written again by the encoder: the same bytes.
TEST(EventCodecConformance, CommitMetadataEventsDecode) {
  namespace vr = vorn::revision;
  namespace es = vorn::error_set;
  // Hash and context get different fill bytes and the separate hash a third one, so parts mixed up
  // in the text would show.
  es::Address address;
  address.hash.bytes.fill(0xab);
  address.context.bytes.fill(0x01);
  es::Hash hash;
  hash.bytes.fill(0x5c);
  // The 16-byte array becomes 1, 2, 3 and thirteen zeros. The number is the largest u64, and the
  // string has a line break, quotes, a two-byte character and a control byte, so the library's
  // escaping has to agree with the codec's.
  const vr::MetadataValue values[] = {address,
                                      true,
                                      std::array<std::uint8_t, 16>{1, 2, 3},
                                      hash,
                                      std::uint64_t{18446744073709551615u},
                                      std::string("line\n\"quoted\" \xc3\xa9\x01"),
                                      std::vector<std::uint8_t>{0, 1, 2, 255}};
  for (const auto& value : values) {
    vr::MetadataEntry entry{"key", {}, value};
    const std::string payload = vr::metadata_event_payload(entry);
    auto record = ve::decode_record<vb::VornMetadataEventData>(payload);
    ASSERT_TRUE(record) << payload << ": " << record.error().message;
    // The entry's kinds in their order, as Tagged numbers them.
    constexpr std::size_t kTaggedKind[] = {0, 1, 3, 4, 5, 6, 2};
    // The library's variant and the record number their kinds differently. The byte vector is
    // alternative 6 but kind 2, `binary`, which moves the ones from 2 to 5 up by one: the 16-byte
    // context is alternative 2 and kind 3.
    EXPECT_EQ(static_cast<std::size_t>(record->value.kind), kTaggedKind[value.index()]);
    // Equal bytes ask for more than a successful decode: the order of the members, the escapes and
    // the case of hex digits have to match too, and the decoder alone would accept variations in
    // them.
    EXPECT_EQ(*ve::encode_record(*record), payload);
    ve::release_record(*record);
  }
}

}  // namespace

namespace {

// Kinds no common record uses yet, on a record of the test's own.
struct KindsRecord {
  // The codec reaches these members through their addresses, so each type has to suit the kind it
  // is given in the row below: `Usize` goes with a 64-bit unsigned number, `ByteList` with a
  // `VornArray` of bytes and `ByteView` with `VornBytes`.
  std::uint8_t small = 0;
  std::uint16_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t offset = 0;
  vb::VornArray<std::uint8_t> bytes;
  vb::VornBytes view;
};

}  // namespace

// The codec finds the row of a type through this template, so the specialisation must be declared
// before the first `decode_record<KindsRecord>`. It belongs to `vorn::event` and can't stand in an
// unnamed namespace, which is why that one is closed above and opened again below.
template <>
struct vorn::event::RowFor<KindsRecord> {
  static const RecordRow& get() {
    // The row refers to this array and is returned by reference, so both are static and last for
    // the whole run. The order is that of the positional form. `bytes` and `view` have
    // `Need::Default` and may be absent, so the five-value array in the test below is complete
    // without a view.
    static constexpr FieldRow kFields[] = {
        field<&KindsRecord::small, Kind::U8>("small"),
        field<&KindsRecord::mode, Kind::U16>("mode"),
        field<&KindsRecord::size, Kind::Usize>("size"),
        field<&KindsRecord::offset, Kind::I64>("offset"),
        field<&KindsRecord::bytes, Kind::ByteList>("bytes", Need::Default),
        field<&KindsRecord::view, Kind::ByteView>("view", Need::Default)};
    static constexpr RecordRow kRow = record_row<KindsRecord>("KindsRecord", kFields);
    return kRow;
  }
};

namespace {

TEST(EventCodec, KindNamesAndByteViews) {
  // Reduces a decode to `ok` or its failure text. A decoded record is released before the return,
  // because it may hold a byte list.
  auto text = [](const std::string& json) -> std::string {
    auto r = ve::decode_record<KindsRecord>(json);
    if (!r) return without_place(r.error().message);
    ve::release_record(*r);
    return "ok";
  };
  // Extreme values of each kind: 255, 65535, the largest u64, the smallest i64, and the bytes 0
  // and 255. The sixth member is absent and takes its default.
  EXPECT_EQ(text(R"([255,65535,18446744073709551615,-9223372036854775808,[0,255]])"), "ok");
  EXPECT_EQ(text(R"([256,0,0,0])"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(text(R"([0,65536,0,0])"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(text(R"([0,0,-1,0])"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(text(R"([0,0,1.5,0])"), "invalid type: floating point `1.5`, expected usize");
  EXPECT_EQ(text(R"([0,0,0,9223372036854775808])"),
            "invalid value: integer `9223372036854775808`, expected i64");
  // One below the smallest i64 fits neither a signed nor an unsigned 64-bit integer, so the reader
  // takes it as a double. The nearest double is -2^63, printed as `-9223372036854775808.0`, and
  // the failure is one of type. The 2^63 in the check above still fits a u64 and fails by value
  // instead.
  EXPECT_EQ(text(R"([0,0,0,-9223372036854775809])"),
            "invalid type: floating point `-9223372036854775808.0`, expected i64");
  EXPECT_EQ(text(R"([0,0,0,0,[1,256]])"), "invalid value: integer `256`, expected u8");
  // Even an empty list is refused, so a view can't be given at all and may just be left out. The
  // three escaped bytes are the UTF-8 form of the dash in the message, and the space after `94`
  // ends the escape.
  EXPECT_EQ(text(R"({"small":0,"mode":0,"size":0,"offset":0,"view":[]})"),
            "VornBytes cannot be deserialized \xE2\x80\x94 it is a borrowed view");
  EXPECT_EQ(text(R"([0,0,0,0,[],null])"),
            "VornBytes cannot be deserialized \xE2\x80\x94 it is a borrowed view");
  // The first `bytes` list has already been read when the second key is met, so the failing decode
  // has to give it back itself: the helper releases a record only after a success.
  EXPECT_EQ(text(R"({"small":0,"mode":0,"size":0,"offset":0,"bytes":[1],"bytes":[2]})"),
            "duplicate field `bytes`");
  // Refused although nothing has been put into the view: the kind of the field decides, not its
  // content.
  KindsRecord record;
  EXPECT_FALSE(ve::encode_record(record));
}

}  // namespace

namespace {

// Seeded mutations of valid messages (bytes changed, cut, doubled): every one decodes or
// fails with a placed text, and whatever decodes reads back through its row.
TEST(EventCodec, MutatedMessagesDecodeOrFailCleanly) {
  // The seeds are built from all of `cases()`, the failing ones included, in the same three forms
  // that `run` uses. Mutation thus starts from messages that decode as well as from messages that
  // stop at many different points.
  std::vector<std::string> seeds;
  for (const Case& c : cases()) {
    seeds.push_back(R"({"Event":{"tagName":")" + c.tag + R"(","data":)" + c.data + "}}");
    seeds.push_back(R"({"Event":{"data":)" + c.data + R"(,"tagName":")" + c.tag + R"("}})");
    seeds.push_back(R"({"Event":[")" + c.tag + R"(",)" + c.data + "]}");
  }
  std::mt19937 rng(1234);
  // Counts the messages that still decode after their mutation. Without the check at the end the
  // test could pass with a codec that refuses everything.
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string m = testing_support::mutate_text(seeds[rng() % seeds.size()], rng);
    const std::string got = outcome(m);
    // `!! ` means that the message decoded but the data it handed on did not decode again by the
    // event's row. Bad input may be refused, but not accepted first and refused afterwards, so
    // this is a failure whatever the text was. The text begins with `!`, so the check for a place
    // below applies to it too.
    if (got.rfind("!! ", 0) == 0) ADD_FAILURE() << m << " -> " << got;
    if (got[0] == '!')
      EXPECT_NE(got.find(" at line "), std::string::npos) << m << " -> " << got;
    else
      ++decoded;
  }
  EXPECT_GT(decoded, 100);
}

}  // namespace

namespace {

// The "complete" record of a finished call, as the call frame writes it, reads back through
// its row byte for byte: success, a failure with a trace, a location without a context, a
// code beyond i32 written as its signed value.
TEST(EventCodecConformance, CompleteRecordsDecode) {
  vorn::CallStatus failed;
  failed.code = 34;
  failed.message = std::string("branch not found: \"x\"\n");
  // One entry has no context and the other has one. The row requires `context`, as the `missing
  // field` case above shows, so the call frame has to send a text for the first entry as well.
  failed.trace = {{"src/a.cpp", 1, 2, std::nullopt}, {"src/b.cpp", 30, 4, "loading branch"}};
  vorn::CallStatus internal;
  // Above the i32 range. The payload has to carry the same 32 bits as a signed number, here -1,
  // because `status` is an i32 and the decoder would refuse 4294967295.
  internal.code = 4294967295u;
  internal.message = "internal";
  for (const vorn::CallStatus& status : {vorn::CallStatus{}, failed, internal}) {
    const std::string payload = vorn::call_status_payload(status);
    auto record = ve::decode_record<vb::VornCompleteEventData>(payload);
    ASSERT_TRUE(record) << payload << ": " << record.error().message;
    // The cast does the same conversion as the payload: 34 stays 34 and 4294967295 becomes -1.
    EXPECT_EQ(record->status, static_cast<std::int32_t>(status.code));
    EXPECT_EQ(record->error.trace_locations.count, status.trace.size());
    EXPECT_EQ(*ve::encode_record(*record), payload);
    ve::release_record(*record);
  }
}

}  // namespace

namespace {

namespace vr = vorn::revision;

// Runs `body` as a call and gives the payloads of its events named `name`.
template <class F>
std::vector<std::string> emitted(std::string_view name, F&& body) {
  // The callback holds its own copy of this shared pointer, so the list lives for as long as the
  // context keeps the callback, even past the end of this function.
  auto events = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  auto ctx = std::make_shared<vr::ExecutionContext>();
  // Name and payload arrive as views and are copied into strings at once, since a view does not
  // keep its text alive after the callback returns.
  ctx->emit = [events](std::string_view n, std::string_view p) {
    events->emplace_back(std::string(n), std::string(p));
  };
  vr::with_execution_context(ctx, std::forward<F>(body));
  std::vector<std::string> out;
  // Events with other names are dropped, so a body may emit more than the one looked for. The
  // order of emission is kept, and the tests rely on it when they read the first and second entry.
  for (const auto& [n, p] : *events)
    if (n == name) out.push_back(p);
  return out;
}

// The rows' writers, installed at library start, send the texts the library's own builders
// wrote: every action, node kind and flag bit, a source path or none, escapes and non-ASCII
// names; a path that is not UTF-8 goes back to the builder (replacement characters).
TEST(EventCodecConformance, RowWritersSendWhatTheBuildersWrote) {
  // The installed writers are shared by the whole test program. They are saved first and put back
  // before the first ASSERT, so a mismatch can't leave later tests running with the wrong ones.
  const auto before = vr::event_record_writers();
  struct Texts {
    std::vector<std::pair<std::string, bool>> status;
    std::vector<std::string> progress;
  };
  const std::string paths[] = {"art/b.png", "a \"quoted\" \\ name\t\x01",
                               "caf\xc3\xa9/\xf0\x9f\x98\x80", "bad\xff\xfe", ""};
  // Runs once with no writers installed and once with the row writers. Both runs must give their
  // records in the same order, because they are compared by position; the values come from loop
  // counters alone, with no random numbers.
  auto write_all = [&] {
    Texts t;
    // Six actions, 256 flag values (0 to 0x1fe in steps of 2) and five paths give 7680 records.
    // The path changes fastest, so record i has path i % 5.
    for (int action = 0; action <= 5; ++action)
      for (std::uint16_t flags = 0; flags < 0x200; flags += 0x2)
        for (const auto& path : paths) {
          vr::NodeChange change;
          change.action = static_cast<vr::ChangeAction>(action);
          change.flags = flags;
          change.path = vr::SharedPath::from_str(path);
          // The bits that go into `change.flags` also pick the nodes: 0x4 makes the new node a
          // link, 0x8 makes the old one a file and 0x10 adds a source path. Flags of 0x1c thus
          // give a link with a source path whose old node was a file. All combinations are reached
          // without further loops.
          change.to.flags = (flags & 0x4) ? vr::node_flags::Link : vr::node_flags::File;
          change.from.flags = (flags & 0x8) ? vr::node_flags::File : 0;
          if (flags & 0x10) change.from_path = vr::SharedPath::from_str(path + "-old");
          t.status.push_back(vr::file_event_from_change(change, flags * 977ull));
        }
    // Eight payloads. For 99 the counters are 99, 100, 297, 7, 99, 0, 49, 99 and 495. For the
    // largest value `v + 1` wraps to 0 and the products wrap too, which is defined for unsigned
    // numbers and alike in both runs.
    for (std::uint64_t v : {0ull, 1ull, 99ull, 18446744073709551615ull})
      for (bool complete : {false, true})
        t.progress.push_back(
            vr::commit_progress_payload({v, v + 1, v * 3, 7, v, 0, v / 2, v, v * 5, complete}));
    return t;
  };
  // With an empty set of writers the library uses its own builders, and their texts are the
  // reference for the second run.
  vr::install_event_record_writers({});
  const Texts builders = write_all();
  ve::install_revision_record_writers();
  const Texts rows = write_all();
  vr::install_event_record_writers(before);
  // The loop below indexes both lists, so equal lengths have to be settled first.
  ASSERT_EQ(rows.status.size(), builders.status.size());
  for (std::size_t i = 0; i < rows.status.size(); ++i)
    EXPECT_EQ(rows.status[i], builders.status[i]) << i;
  EXPECT_EQ(rows.progress, builders.progress);
  // Record 3 has action 0, no flags and the fourth path, the one with the bytes ff fe. Its text
  // must contain U+FFFD, which is ef bf bd in UTF-8. This shows that the comparison above really
  // included a path that is not UTF-8.
  EXPECT_NE(builders.status[3].first.find("bad\xef\xbf\xbd"), std::string::npos)
      << builders.status[3].first;
}

// What the library's emitters of the status, stage, unstage, sync and fragment records send
// decodes with the records' rows: actions and node types by name, the u8 flags as integers,
// `fromPath` always a text.
TEST(EventCodecConformance, MendedEmittersDecode) {
  // Adds and moves take the new node's kind; the others, without a new node, the old one's.
  struct StatusCase {
    vr::ChangeAction action;
    // These set the kind of the new and the old node. With 0 for both, as in the last case, the
    // type is reported as `directory`.
    std::uint16_t to_flags, from_flags;
    bool moved;
    std::string_view want_action, want_type;
  };
  // The copy has a file as its new node and a link as its old one and expects `link`, so it shows
  // which node the type comes from. A graft has no name of its own in the action set and is sent
  // as `keep`.
  const StatusCase status_cases[] = {
      {vr::ChangeAction::Add, vr::node_flags::File, 0, false, "add", "file"},
      {vr::ChangeAction::Delete, 0, vr::node_flags::File, false, "delete", "file"},
      {vr::ChangeAction::Move, vr::node_flags::Link, 0, true, "move", "link"},
      {vr::ChangeAction::Copy, vr::node_flags::File, vr::node_flags::Link, true, "copy", "link"},
      {vr::ChangeAction::Graft, 0, 0, false, "keep", "directory"},
  };
  for (const auto& c : status_cases) {
    vr::NodeChange change;
    change.action = c.action;
    change.path = vr::SharedPath::from_str("art/b.png");
    change.to.flags = c.to_flags;
    change.from.flags = c.from_flags;
    if (c.moved) change.from_path = vr::SharedPath::from_str("art/a.png");
    const std::string payload = vr::file_event_from_change(change, 7).first;
    auto record = ve::decode_record<vb::VornRepositoryStatusFileEventData>(payload);
    ASSERT_TRUE(record) << payload << ": " << record.error().message;
    EXPECT_EQ(ve::kFileActionSet.names[record->action], c.want_action) << payload;
    EXPECT_EQ(ve::kNodeTypeSet.names[record->type], c.want_type) << payload;
    // An empty text may have a null `data`, and a `string_view` can't be made from a null pointer,
    // so null is read as an empty string.
    EXPECT_EQ(std::string_view(record->from_path.data ? record->from_path.data : ""),
              c.moved ? "art/a.png" : "")
        << payload;
    ve::release_record(*record);
  }

  auto sync = emitted("revisionSyncFile", [] {
    vr::emit_sync_file_event("a.txt", 5, vr::ChangeAction::Move, true);
    vr::emit_sync_file_event("d", 0, vr::ChangeAction::Delete, false);
  });
  // The events are read by position below, so their count is settled first: the move of a file,
  // then the delete.
  ASSERT_EQ(sync.size(), 2u);
  for (std::size_t i = 0; i < sync.size(); ++i) {
    auto record = ve::decode_record<vb::VornRevisionSyncFileEventData>(sync[i]);
    ASSERT_TRUE(record) << sync[i] << ": " << record.error().message;
    // The emitter takes a bool, while the record's field is a u8 whose row refuses JSON `true`.
    // The payload therefore has to carry 1 or 0.
    EXPECT_EQ(record->flag_file, i == 0 ? 1 : 0);
    EXPECT_EQ(ve::kFileActionSet.names[record->action], i == 0 ? "move" : "delete");
    ve::release_record(*record);
  }

  auto fragments = emitted("fragmentWrite", [] {
    auto tracker = vr::write_tracker_new(true);
    // Payload size 5 and content size 9 differ, so the check of `size_content` would notice the
    // two being swapped. The bool passed along with the fragment comes back as `deduplicated`.
    tracker->observer()->fragment_stored(vorn::storage::Fragment{1, 5, 9}, true);
    tracker->observer()->fragment_stored(vorn::storage::Fragment{0, 2, 2}, false);
  });
  ASSERT_EQ(fragments.size(), 2u);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    auto record = ve::decode_record<vb::VornFragmentWriteEventData>(fragments[i]);
    ASSERT_TRUE(record) << fragments[i] << ": " << record.error().message;
    EXPECT_EQ(record->deduplicated, i == 0 ? 1 : 0);
    EXPECT_EQ(record->fragment.size_content, i == 0 ? 9u : 2u);
  }

  auto staged = emitted("fileStageFile", [] {
    // The numbers are positions in `keep`, `add`, `delete`, `move`, `copy`: 3 is a move and 2 a
    // delete. The second call has no source path, and since the row refuses null for `fromPath`,
    // the emitter has to send an empty text.
    vr::stage_detail::emit_stage_file(3, "new", std::string("old"));
    vr::stage_detail::emit_stage_file(2, "gone", std::nullopt);
  });
  ASSERT_EQ(staged.size(), 2u);
  for (std::size_t i = 0; i < staged.size(); ++i) {
    auto record = ve::decode_record<vb::VornFileStageFileEventData>(staged[i]);
    ASSERT_TRUE(record) << staged[i] << ": " << record.error().message;
    EXPECT_EQ(ve::kFileActionSet.names[record->action], i == 0 ? "move" : "delete");
    EXPECT_EQ(*ve::encode_record(*record), staged[i]);  // the emitter's order is the row's
    ve::release_record(*record);
  }
  auto unstaged = emitted("fileUnstageFile", [] {
    vr::stage_detail::emit_unstage_file("kept", 0);
    vr::stage_detail::emit_unstage_file("dropped", 2);
  });
  ASSERT_EQ(unstaged.size(), 2u);
  for (std::size_t i = 0; i < unstaged.size(); ++i) {
    auto record = ve::decode_record<vb::VornFileUnstageFileEventData>(unstaged[i]);
    ASSERT_TRUE(record) << unstaged[i] << ": " << record.error().message;
    EXPECT_EQ(ve::kFileActionSet.names[record->action], i == 0 ? "keep" : "delete");
    EXPECT_EQ(*ve::encode_record(*record), unstaged[i]);
    ve::release_record(*record);
  }
  // A shared store made for a remote is reported as its record, {"path": ...}.
  {
    vr::test::OwnGlobalPath global;
    vr::RepositoryConfig config;
    config.remote_url = "vorn://server:4433/team/game/";
    config.shared_store_to_use = vr::SharedStoreToUseConfig{true, std::nullopt};
    // ASSERT_TRUE inside the lambda leaves just the lambda. If the store can't be made, the test
    // goes on to the size check below, which stops it when no event was sent.
    auto made = emitted("sharedStoreCreate", [&] { ASSERT_TRUE(vr::ensure_shared_store(config)); });
    ASSERT_EQ(made.size(), 1u);
    auto record = ve::decode_record<vb::VornSharedStoreCreateEventData>(made[0]);
    ASSERT_TRUE(record) << made[0] << ": " << record.error().message;
    EXPECT_TRUE(record->path.view().ends_with("shared_store")) << made[0];
    ve::release_record(*record);
  }
  // A reset file without a source path sends "" for it, never null.
  auto reset = emitted("fileResetFile", [] {
    // `from` is passed by address, so it has to last until the first call has returned. The second
    // call passes a null pointer to say that there is no source path.
    const auto from = vr::SharedPath::from_str("old/a.txt");
    vr::emit_file_reset_file("a.txt", "move", &from);
    vr::emit_file_reset_file("b.txt", "delete", nullptr);
  });
  ASSERT_EQ(reset.size(), 2u);
  for (std::size_t i = 0; i < reset.size(); ++i) {
    auto record = ve::decode_record<vb::VornFileResetFileEventData>(reset[i]);
    ASSERT_TRUE(record) << reset[i] << ": " << record.error().message;
    EXPECT_EQ(ve::kFileActionSet.names[record->action], i == 0 ? "move" : "delete");
    // For the second event this also shows that `fromPath` is present: the encoder writes the
    // member as an empty text, so a payload that left it out or sent null would not be equal.
    EXPECT_EQ(*ve::encode_record(*record), reset[i]);
    ve::release_record(*record);
  }
}

}  // namespace

namespace {

// The rows of the file, stage, commit, status and sync records as their tables give them:
// a key, an order or a kind changed by mistake shows here.
TEST(EventCodec, GoldenRowsOfTheFileAndRepositoryRecords) {
  // Pairs an event name with its row as `row_text` prints it: the record's name, then the key and
  // kind of each field in order. `row_text` says `record` or `set` without telling which one, so
  // the fragment's row and the node types are checked separately after the loop.
  const std::vector<std::pair<std::string_view, std::string>> golden = {
      {"fileWrite", "VornFileWriteEventData: path text"},
      {"fileObliterate",
       "VornFileObliterateEventData: address address, numFragments usize, numPayloads usize"},
      {"fragmentWrite", "VornFragmentWriteEventData: fragment record, deduplicated u8"},
      {"fileResetBegin", "VornFileResetBeginEventData: pathCount usize"},
      {"fileResetProgress", "VornFileResetProgressEventData: count record"},
      {"fileResetEnd", "VornFileResetEndEventData: count record"},
      {"fileResetFile", "VornFileResetFileEventData: path text, action set, fromPath text"},
      {"repositoryCloneBegin",
       "VornRepositoryCloneBeginEventData: repository id, branch text, revision hash, path text"},
      {"repositoryCloneEnd",
       "VornRepositoryCloneEndEventData: branch text, revision hash, count record"},
      {"lockFileStatus", "VornLockFileStatusEventData: path text, owner text, lockedAt u64"},
      {"repositoryCreate", "VornRepositoryCreateEventData: id id, name text, path text"},
      {"dependencyResolveItem",
       "VornDependencyResolveItemEventData: source text, target text, tags texts"},
      {"repositoryVerifyFragment",
       "VornRepositoryVerifyFragmentEventData: hash hash, groupIndex u32, bucketIndex u32, "
       "indexPath text, entryCount u32, packfileEntryCount u32, matchCount u32, matches records, "
       "error text"},
      {"repositoryVerifyFragmentMatch",
       "VornRepositoryVerifyFragmentMatchEventData: slot u32, index u32, repository id, "
       "addressHash hash, addressContext id, flags u32, sizePayload u32, sizeContent u64, "
       "packOffset u32, packFile u32, lastAccess u64"},
      {"revisionSyncTarget",
       "VornRevisionSyncTargetEventData: remote text, repository id, branch id, branchName text, "
       "sourceRevision hash, sourceRevisionNumber u64, targetRevision hash, "
       "targetRevisionNumber u64, isLatest u8, local u8"},
      {"fileStageBegin", "VornFileStageBeginEventData: pathCount usize"},
      {"fileStageProgress", "VornFileStageProgressEventData: count record"},
      {"fileStageEnd", "VornFileStageEndEventData: count record"},
      {"fileStageFile", "VornFileStageFileEventData: fromPath text, path text, action set"},
      {"fileUnstageProgress", "VornFileUnstageProgressEventData: count record"},
      {"fileUnstageEnd", "VornFileUnstageEndEventData: count record"},
      {"fileUnstageFile", "VornFileUnstageFileEventData: path text, action set"},
      {"revisionCommitBegin", "VornRevisionCommitBeginEventData: unused u32"},
      {"revisionCommitProgress", "VornRevisionCommitProgressEventData: count record"},
      {"revisionCommitEnd", "VornRevisionCommitEndEventData: count record"},
      {"revisionCommitRevision",
       "VornRevisionCommitRevisionEventData: repository id, branch id, revision hash, "
       "revisionNumber u64, parent hash, parentOther hash"},
      {"repositoryStatusRevision",
       "VornRepositoryStatusRevisionEventData: repository id, branch id, branchName text, "
       "revision hash, revisionNumber u64, revisionStaged hash, revisionMerged hash, "
       "revisionMergedParentBranch hash, revisionLocal hash, revisionLocalNumber u64, "
       "revisionRemote hash, revisionRemoteNumber u64, isLocalAhead u8, isRemoteAhead u8, "
       "remoteAvailable u8, remoteAuthorized u8, remoteBranchExist u8"},
      {"repositoryStatusFile",
       "VornRepositoryStatusFileEventData: path text, size u64, action set, type set, "
       "flagStaged bool, flagMerged bool, flagConflict bool, flagConflictUnresolved bool, "
       "flagConflictAutomerged bool, flagConflictMine bool, flagConflictTheirs bool, "
       "flagDirty bool, fromPath text"},
      {"revisionSyncFile",
       "VornRevisionSyncFileEventData: path text, size u64, action set, flagFile u8"},
      {"repositoryDumpBegin", "VornRepositoryDumpBeginEventData: repository id, revision hash"},
      {"repositoryDumpEnd", "VornRepositoryDumpEndEventData: unused u32"},
      {"repositoryStateDump",
       "VornRepositoryStateDumpEventData: revisionNumber u64, revision hash, treeHash hash, "
       "treeSize u64"},
      {"repositoryStateDumpNode",
       "VornRepositoryStateDumpNodeEventData: name text, id u32, parent u32, sibling u32, "
       "mode u16, size u64, flags u16, typeData text"},
  };
  for (const auto& [variant, text] : golden) {
    // The row is reached the way a message reaches it, from name to index to row, so a row
    // attached to the wrong event shows as well.
    auto index = ve::event_index(variant);
    ASSERT_TRUE(index) << variant;
    const ve::RecordRow* row = ve::event_row(*index);
    // A variant may exist without a row, so a null pointer has to end the test before it is
    // dereferenced.
    ASSERT_NE(row, nullptr) << variant;
    EXPECT_EQ(row_text(*row), text);
  }
  // The two sizes differ in width, u32 for the payload and u64 for the content. The cases above
  // use small fragment sizes and would not notice a change of either kind.
  EXPECT_EQ(row_text(ve::RowFor<vb::VornFragment>::get()),
            "Fragment: flags u32, size_payload u32, size_content u64");
  // The value sets behind "set", by name.
  EXPECT_EQ(ve::kNodeTypeSet.names.size(), 3u);
  // The record stores a node type as a number, so `link` has to stay at position 2, after
  // `directory` and `file`.
  EXPECT_EQ(ve::kNodeTypeSet.names[2], "link");
}

}  // namespace
