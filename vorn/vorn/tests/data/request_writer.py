#!/usr/bin/env python3
"""Writes seeded random service requests with the standard library's JSON writer.

Usage: request_writer.py SEED ROUNDS
Prints, for each round and each command variant in tag order, one compact request payload
{"globals":{...},"command":{"<Variant>":{...}}} on a line of its own (UTF-8). The field
tables below are this writer's own, kept apart from the C++ rows so that each checks the other.
"""
import base64
import json
import random
import sys

GLOBALS = [
    ('repository_path', 'text'), ('working_directory', 'text'), ('correlation_id', 'text'),
    ('identity', 'text'), ('force', 'flag'), ('offline', 'flag'), ('local', 'flag'),
    ('remote', 'flag'), ('dry_run', 'flag'), ('no_atime', 'flag'), ('max_connections', 'u32'),
    ('search_limit', 'u32'), ('search_nearest', 'flag'), ('no_gc', 'flag'),
    ('in_memory', 'flag'), ('file_count_limit', 'u64'), ('file_size_limit', 'u64'),
    ('compress_task_limit', 'u64'), ('store_keep_alive', 'flag'),
    ('store_keep_alive_seconds', 'u64'), ('sync_data', 'flag'), ('cache', 'flag'),
    ('identity_token', 'text'), ('access_token', 'text'),
]

RECORDS = {
    'VornStore': [('handle_id', 'u64')],
    'VornStorageRemoteConfig': [('remote_url', 'text')],
    'VornStoragePutItem': [('id', 'u64'), ('partition', 'id16'), ('context', 'id16'), ('data', 'bytes'), ('remote_write', 'flag'), ('local_cache', 'flag'), ('fixed_size_chunk', 'u64')],
    'VornStorageGetItem': [('id', 'u64'), ('partition', 'id16'), ('address', 'address'), ('offset', 'u64'), ('length', 'u64'), ('streaming', 'flag'), ('local_cache', 'flag')],
    'VornStorageGetMetadataItem': [('id', 'u64'), ('partition', 'id16'), ('address', 'address')],
    'VornStorageObliterateItem': [('id', 'u64'), ('partition', 'id16'), ('address', 'address')],
    'VornStorageUploadItem': [('id', 'u64'), ('partition', 'id16'), ('address', 'address')],
    'VornStorageCopyItem': [('id', 'u64'), ('source_partition', 'id16'), ('target_partition', 'id16'), ('source_address', 'address'), ('target_context', 'id16')],
    'VornStoragePutFileItem': [('id', 'u64'), ('partition', 'id16'), ('context', 'id16'), ('path', 'text'), ('remote_write', 'flag'), ('local_cache', 'flag'), ('fixed_size_chunk', 'u64')],
    'VornStorageGetFileItem': [('id', 'u64'), ('partition', 'id16'), ('address', 'address'), ('path', 'text'), ('offset', 'u64'), ('length', 'u64'), ('local_cache', 'flag')],
    'VornStorageMutableLoadItem': [('id', 'u64'), ('partition', 'id16'), ('key', 'hash32'), ('key_type', 'key_type')],
    'VornStorageMutableStoreItem': [('id', 'u64'), ('partition', 'id16'), ('key', 'hash32'), ('value', 'hash32'), ('key_type', 'key_type')],
    'VornStorageMutableCompareAndSwapItem': [('id', 'u64'), ('partition', 'id16'), ('key', 'hash32'), ('expected', 'hash32'), ('value', 'hash32'), ('key_type', 'key_type')],
    'VornStorageMutableListItem': [('id', 'u64'), ('partition', 'id16'), ('key_type', 'key_type')],
    'VornStorageGetResolvedItem': [('id', 'u64'), ('partition', 'id16'), ('key', 'hash32'), ('context', 'id16'), ('streaming', 'flag'), ('local_cache', 'flag')],
    'VornStoragePutResolvedItem': [('id', 'u64'), ('partition', 'id16'), ('key', 'hash32'), ('context', 'id16'), ('data', 'bytes'), ('remote_write', 'flag'), ('local_cache', 'flag'), ('fixed_size_chunk', 'u64')],
    'VornRevisionTreeAddEntry': [('entry_id', 'u64'), ('parent_node_id', 'u32'), ('parent_entry_index', 'u32'), ('name', 'text'), ('kind', 'u32'), ('mode', 'u16'), ('size', 'u64'), ('address', 'address')],
    'VornRevisionTreeDeleteEntry': [('entry_id', 'u64'), ('node_id', 'u32')],
    'VornRevisionTreeModifyEntry': [('entry_id', 'u64'), ('node_id', 'u32'), ('mode', 'u16'), ('size', 'u64'), ('address', 'address')],
    'VornRevisionTreeMoveEntry': [('entry_id', 'u64'), ('node_id', 'u32'), ('destination_parent_id', 'u32'), ('dst_name', 'text')],
    'VornRevisionTreeMetadataEntry': [('entry_id', 'u64'), ('key', 'text'), ('value', 'metadata')],
    'VornRevisionTreeMetadataKey': [('entry_id', 'u64'), ('key', 'text')],
    'VornRevisionTreeCommitOptions': [('remote_write', 'flag')],
}

# (variant, fields) in declaration order: the position is the tag.
VARIANTS = [
    ('AuthUserInfo', [('user_ids', 'texts')]),
    ('AuthLoginWithToken', [('remote_url', 'text'), ('token', 'text'), ('token_type', 'text'), ('auth_url', 'text')]),
    ('AuthLoginInteractive', [('remote_url', 'text'), ('no_browser', 'flag')]),
    ('AuthList', [('with_token', 'flag')]),
    ('AuthLogout', [('auth_url', 'text'), ('resource', 'text'), ('user_id', 'text')]),
    ('AuthClear', [('_unused', 'flag')]),
    ('AuthLocalUserInfo', [('auth_endpoint', 'text'), ('user_ids', 'texts'), ('with_token', 'flag')]),
    ('BranchCreate', [('branch', 'text'), ('category', 'text'), ('id', 'text'), ('listed_on_server', 'flag')]),
    ('BranchInfo', [('branch', 'text'), ('link', 'text')]),
    ('BranchDiff', [('source', 'text'), ('target', 'text'), ('path', 'text'), ('auto_resolve', 'flag')]),
    ('BranchProtect', [('branch', 'text')]),
    ('BranchUnprotect', [('branch', 'text')]),
    ('BranchArchive', [('branch', 'text'), ('layer', 'text'), ('include_layers', 'flag'), ('link', 'text'), ('include_links', 'flag')]),
    ('BranchList', [('archived', 'flag')]),
    ('BranchMergeAbort', [('link', 'text'), ('ignore_links', 'flag')]),
    ('BranchMergeUnresolve', [('paths', 'texts')]),
    ('BranchMergeInto', [('branch', 'text'), ('branch_id', 'id16'), ('message', 'text'), ('link', 'text'), ('ignore_links', 'flag')]),
    ('BranchMergeResolve', [('paths', 'texts')]),
    ('BranchMergeResolveMine', [('paths', 'texts')]),
    ('BranchMergeResolveTheirs', [('paths', 'texts')]),
    ('BranchMergeRestart', [('paths', 'texts')]),
    ('BranchMergeStart', [('branch', 'text'), ('message', 'text'), ('no_commit', 'flag'), ('link', 'text'), ('ignore_links', 'flag')]),
    ('BranchSwitch', [('branch', 'text'), ('revision', 'text'), ('reset', 'flag'), ('bare', 'flag')]),
    ('BranchReset', [('revision', 'text'), ('branch', 'text')]),
    ('BranchPush', [('branch', 'text'), ('fast_forward_merge', 'flag')]),
    ('BranchMetadataGet', [('branch', 'text'), ('key', 'text')]),
    ('BranchMetadataSet', [('branch', 'text'), ('keys', 'texts'), ('values', 'texts'), ('formats', 'formats')]),
    ('BranchMetadataClear', [('branch', 'text'), ('keys', 'texts')]),
    ('FileInfo', [('paths', 'texts'), ('revision', 'text'), ('local', 'flag'), ('filtered', 'flag')]),
    ('FileDiff', [('paths', 'texts'), ('source_revision', 'text'), ('target_revision', 'text'), ('diff3', 'flag'), ('context_lines', 'u32'), ('ignore_whitespace_eol', 'flag'), ('ignore_whitespace_inline', 'flag')]),
    ('FileHash', [('paths', 'texts')]),
    ('FileHistory', [('path', 'text'), ('revision', 'text'), ('branch', 'text'), ('length', 'u32'), ('depth', 'u32')]),
    ('FileMetadataClear', [('path', 'text')]),
    ('FileMetadataGet', [('revision', 'text'), ('path', 'text'), ('key', 'text')]),
    ('FileMetadataList', [('path', 'text'), ('revision', 'text')]),
    ('FileMetadataSet', [('paths', 'texts'), ('keys', 'texts'), ('values', 'texts'), ('formats', 'formats'), ('entries', 'u32s')]),
    ('FileReset', [('paths', 'texts'), ('revision', 'text'), ('purge', 'flag')]),
    ('FileResetToLastMerged', [('paths', 'texts'), ('branch', 'text'), ('purge', 'flag')]),
    ('FileStage', [('paths', 'texts'), ('case_change', 'u32'), ('scan', 'flag')]),
    ('FileStageMerge', [('paths', 'texts')]),
    ('FileStageMove', [('from_path', 'text'), ('to_path', 'text')]),
    ('FileDirty', [('paths', 'texts')]),
    ('FileDirtyMove', [('from_path', 'text'), ('to_path', 'text')]),
    ('FileDirtyCopy', [('from_path', 'text'), ('to_path', 'text')]),
    ('FileUnstage', [('paths', 'texts')]),
    ('FileWrite', [('address', 'text'), ('path', 'text'), ('revision', 'text'), ('output', 'text')]),
    ('FileObliterate', [('address', 'text'), ('path', 'text')]),
    ('FileDump', [('address', 'text'), ('path', 'text')]),
    ('FileDependencyAdd', [('paths', 'texts'), ('dependencies', 'texts'), ('tags', 'texts'), ('dep_counts', 'u32s'), ('tag_counts', 'u32s'), ('force', 'flag')]),
    ('FileDependencyRemove', [('paths', 'texts'), ('dependencies', 'texts'), ('tags', 'texts'), ('dep_counts', 'u32s'), ('tag_counts', 'u32s')]),
    ('FileDependencyList', [('paths', 'texts'), ('revision', 'text'), ('recursive', 'flag'), ('reverse', 'flag'), ('tags', 'texts'), ('depth_limit', 'u32')]),
    ('LayerAdd', [('target_path', 'text'), ('source_repository', 'text'), ('source_path', 'text'), ('metadata', 'text')]),
    ('LayerRemove', [('target_path', 'text'), ('source_repository', 'text'), ('purge', 'flag')]),
    ('LayerList', []),
    ('LayerListStaged', []),
    ('LockFileAcquire', [('paths', 'texts'), ('branch', 'text')]),
    ('LockFileStatus', [('paths', 'texts'), ('branch', 'text')]),
    ('LockFileQuery', [('branch', 'text'), ('owner', 'text'), ('path', 'text')]),
    ('LockFileRelease', [('paths', 'texts'), ('branch', 'text'), ('owner', 'text'), ('owner_id', 'text')]),
    ('LinkAdd', [('link', 'text'), ('link_path', 'text'), ('source_path', 'text'), ('pin', 'text'), ('disable_branching', 'flag')]),
    ('LinkRemove', [('link_path', 'text')]),
    ('LinkInfo', [('link_path', 'text')]),
    ('LinkList', []),
    ('LinkUpdate', [('link_path', 'text'), ('pin', 'text')]),
    ('RepositoryClone', [('repository_url', 'text'), ('revision', 'text'), ('view', 'text'), ('bare', 'flag'), ('virtually', 'flag'), ('direct_file_write', 'flag'), ('layer', 'text'), ('layer_metadata', 'text'), ('prefetch', 'text'), ('use_shared_store', 'shared_store'), ('shared_store_path', 'text'), ('no_tracking', 'flag'), ('root_files', 'texts'), ('dependency_tags', 'texts'), ('dependency_recursive', 'flag'), ('dependency_depth_limit', 'u32')]),
    ('RepositoryInfo', [('repository_url', 'text')]),
    ('RepositoryDump', [('revision', 'text'), ('path', 'text'), ('max_depth', 'u64')]),
    ('RepositoryCreate', [('repository_url', 'text'), ('description', 'text'), ('id', 'text'), ('use_shared_store', 'shared_store'), ('shared_store_path', 'text')]),
    ('RepositoryFlush', []),
    ('RepositoryGc', []),
    ('RepositoryInstanceList', []),
    ('RepositoryInstancePrune', []),
    ('RepositoryUpdatePath', []),
    ('RepositoryConfigGet', [('key', 'text')]),
    ('RepositoryRelease', []),
    ('RepositoryList', [('url', 'text')]),
    ('RepositoryMetadataGet', [('key', 'text')]),
    ('RepositoryMetadataSet', [('keys', 'texts'), ('values', 'texts'), ('formats', 'formats')]),
    ('RepositoryMetadataClear', [('keys', 'texts')]),
    ('RepositoryStatus', [('staged', 'flag'), ('scan', 'flag'), ('check_dirty', 'flag'), ('reset', 'flag'), ('sync_point', 'flag'), ('revision_only', 'flag'), ('count', 'flag'), ('paths', 'texts')]),
    ('RepositoryStoreImmutableQuery', [('address', 'text'), ('recurse', 'flag')]),
    ('RepositoryVerifyState', [('path', 'text'), ('heal', 'flag')]),
    ('RepositoryVerifyFragment', [('hash', 'text'), ('context', 'text'), ('heal', 'flag')]),
    ('RevisionAmend', [('message', 'text')]),
    ('RevisionCommit', [('message', 'text'), ('link', 'text'), ('link_paths', 'texts'), ('link_messages', 'texts'), ('layer', 'text'), ('layer_paths', 'texts'), ('layer_messages', 'texts'), ('stats', 'flag')]),
    ('RevisionInfo', [('revision', 'text'), ('delta', 'flag'), ('metadata', 'flag')]),
    ('RevisionDiff', [('revision_source', 'text'), ('revision_target', 'text'), ('paths', 'texts')]),
    ('RevisionFind', [('key', 'text'), ('value', 'text'), ('number', 'u64')]),
    ('RevisionHistory', [('revision', 'text'), ('branch', 'text'), ('date', 'u64'), ('length', 'u32'), ('only_branch', 'flag')]),
    ('RevisionRestore', [('message', 'text')]),
    ('RevisionCherryPick', [('revision', 'text'), ('message', 'text'), ('no_commit', 'flag')]),
    ('RevisionCherryPickAbort', []),
    ('RevisionCherryPickUnresolve', [('paths', 'texts')]),
    ('RevisionCherryPickRestart', [('paths', 'texts')]),
    ('RevisionCherryPickResolve', [('paths', 'texts')]),
    ('RevisionCherryPickResolveMine', [('paths', 'texts')]),
    ('RevisionCherryPickResolveTheirs', [('paths', 'texts')]),
    ('RevisionRevert', [('revision', 'text'), ('message', 'text'), ('no_commit', 'flag')]),
    ('RevisionRevertAbort', []),
    ('RevisionRevertUnresolve', [('paths', 'texts')]),
    ('RevisionRevertRestart', [('paths', 'texts')]),
    ('RevisionRevertResolve', [('paths', 'texts')]),
    ('RevisionRevertResolveMine', [('paths', 'texts')]),
    ('RevisionRevertResolveTheirs', [('paths', 'texts')]),
    ('RevisionMetadataClear', []),
    ('RevisionMetadataGet', [('key', 'text'), ('revision', 'text')]),
    ('RevisionMetadataList', [('revision', 'text')]),
    ('RevisionMetadataSet', [('keys', 'texts'), ('values', 'texts'), ('formats', 'formats')]),
    ('RevisionSync', [('revision', 'text'), ('forward_changes', 'flag'), ('reset', 'flag'), ('root_files', 'texts'), ('dependency_tags', 'texts'), ('dependency_recursive', 'flag'), ('dependency_depth_limit', 'u32')]),
    ('ServiceStart', []),
    ('ServiceStop', [('all', 'flag')]),
    ('NotificationSubscribe', []),
    ('NotificationUnsubscribe', []),
    ('SharedStoreCreate', [('remote_url', 'text'), ('path', 'text'), ('make_default', 'flag')]),
    ('SharedStoreInfo', []),
    ('SharedStoreSetUseAutomatically', [('enabled', 'flag')]),
    ('StorageOpen', [('repository_path', 'text'), ('in_memory', 'flag'), ('remote_config', 'record:VornStorageRemoteConfig'), ('has_remote_config', 'flag'), ('cache_target_bytes', 'u64'), ('cache_target_fragments', 'u64')]),
    ('StorageClose', [('handle', 'store')]),
    ('StorageFlush', [('handle', 'store')]),
    ('StoragePut', [('handle', 'store'), ('items', 'items:VornStoragePutItem')]),
    ('StorageGet', [('handle', 'store'), ('items', 'items:VornStorageGetItem')]),
    ('StorageGetMetadata', [('handle', 'store'), ('items', 'items:VornStorageGetMetadataItem')]),
    ('StorageObliterate', [('handle', 'store'), ('items', 'items:VornStorageObliterateItem')]),
    ('StorageCopy', [('handle', 'store'), ('items', 'items:VornStorageCopyItem')]),
    ('StoragePutFile', [('handle', 'store'), ('items', 'items:VornStoragePutFileItem')]),
    ('StorageGetFile', [('handle', 'store'), ('items', 'items:VornStorageGetFileItem')]),
    ('StorageUpload', [('handle', 'store'), ('items', 'items:VornStorageUploadItem')]),
    ('StorageMutableLoad', [('handle', 'store'), ('items', 'items:VornStorageMutableLoadItem')]),
    ('StorageMutableStore', [('handle', 'store'), ('items', 'items:VornStorageMutableStoreItem')]),
    ('StorageMutableCompareAndSwap', [('handle', 'store'), ('items', 'items:VornStorageMutableCompareAndSwapItem')]),
    ('StorageMutableList', [('handle', 'store'), ('items', 'items:VornStorageMutableListItem')]),
    ('RevisionTreeLoad', [('store', 'store'), ('repository', 'id16'), ('revision_hash', 'hash32')]),
    ('RevisionTreeClose', [('id', 'u64'), ('handle', 'store')]),
    ('RevisionTreeResolvePath', [('id', 'u64'), ('handle', 'store'), ('path', 'text')]),
    ('RevisionTreeListChildren', [('id', 'u64'), ('handle', 'store'), ('parent_node_id', 'u32')]),
    ('RevisionTreeNodeInfo', [('id', 'u64'), ('handle', 'store'), ('node_id', 'u32')]),
    ('RevisionTreeInfo', [('id', 'u64'), ('handle', 'store')]),
    ('RevisionTreeNodePath', [('id', 'u64'), ('handle', 'store'), ('node_id', 'u32')]),
    ('RevisionTreeAdd', [('batch_id', 'u64'), ('handle', 'store'), ('entries', 'items:VornRevisionTreeAddEntry')]),
    ('RevisionTreeDelete', [('batch_id', 'u64'), ('handle', 'store'), ('entries', 'items:VornRevisionTreeDeleteEntry')]),
    ('RevisionTreeModify', [('batch_id', 'u64'), ('handle', 'store'), ('entries', 'items:VornRevisionTreeModifyEntry')]),
    ('RevisionTreeMove', [('batch_id', 'u64'), ('handle', 'store'), ('entries', 'items:VornRevisionTreeMoveEntry')]),
    ('RevisionTreeMetadataSet', [('batch_id', 'u64'), ('handle', 'store'), ('entries', 'items:VornRevisionTreeMetadataEntry')]),
    ('RevisionTreeMetadataGet', [('batch_id', 'u64'), ('handle', 'store'), ('include_revision', 'flag'), ('entries', 'items:VornRevisionTreeMetadataKey')]),
    ('RevisionTreeMetadataClear', [('batch_id', 'u64'), ('handle', 'store'), ('entries', 'items:VornRevisionTreeMetadataKey')]),
    ('RevisionTreeCommit', [('id', 'u64'), ('handle', 'store'), ('options', 'record:VornRevisionTreeCommitOptions')]),
    ('StorageGetResolved', [('handle', 'store'), ('items', 'items:VornStorageGetResolvedItem')]),
    ('StoragePutResolved', [('handle', 'store'), ('items', 'items:VornStoragePutResolvedItem')]),
]

FORMATS = ['binary', 'address', 'boolean', 'context', 'hash', 'numeric', 'string']
KEY_TYPES = ['untyped', 'branchMetadata', 'branchId', 'branchLatestPointer',
             'repositoryMetadata', 'repositoryId', 'instance', 'resolve']
SHARED_STORE = ['inherit', 'enabled', 'disabled']
# Pieces of texts: escapes, control bytes, non-ASCII characters of every UTF-8 length.
PIECES = ['a', 'path/to', ' ', '"', '\\', '\t', '\n', '\x01', '\x1f', '\x7f', '/', '\u00e9',
          '\u2028', '\u6587', '\U0001f600', 'x' * 40, '']


def text(rng):
    return ''.join(rng.choice(PIECES) for _ in range(rng.randrange(0, 6)))


def hexbytes(rng, n):
    return bytes(rng.randrange(256) for _ in range(n)).hex()


def unsigned(rng, bits):
    top = (1 << bits) - 1
    return rng.choice([0, 1, top, rng.randrange(top + 1)])


def value(rng, kind):
    if kind == 'text':
        return text(rng)
    if kind == 'texts':
        return [text(rng) for _ in range(rng.randrange(0, 4))]
    if kind == 'flag':
        return rng.choice([0, 1, 255])
    if kind == 'u16':
        return unsigned(rng, 16)
    if kind == 'u32':
        return unsigned(rng, 32)
    if kind == 'u64':
        return unsigned(rng, 64)
    if kind == 'u32s':
        return [unsigned(rng, 32) for _ in range(rng.randrange(0, 4))]
    if kind == 'bytes':
        return [rng.randrange(256) for _ in range(rng.randrange(0, 6))]
    if kind == 'id16':
        return hexbytes(rng, 16)
    if kind == 'hash32':
        return hexbytes(rng, 32)
    if kind == 'address':
        return hexbytes(rng, 32) + '-' + hexbytes(rng, 16)
    if kind == 'store':
        return {'handle_id': unsigned(rng, 64)}
    if kind == 'key_type':
        return rng.choice(KEY_TYPES)
    if kind == 'shared_store':
        return rng.choice(SHARED_STORE)
    if kind == 'formats':
        return [rng.choice(FORMATS) for _ in range(rng.randrange(0, 4))]
    if kind == 'metadata':
        tag = rng.choice(FORMATS)
        data = {
            'binary': lambda: base64.b64encode(
                bytes(rng.randrange(256) for _ in range(rng.randrange(0, 7)))).decode(),
            'address': lambda: value(rng, 'address'),
            'boolean': lambda: rng.choice([True, False]),
            'context': lambda: value(rng, 'id16'),
            'hash': lambda: value(rng, 'hash32'),
            'numeric': lambda: value(rng, 'u64'),
            'string': lambda: text(rng),
        }[tag]()
        return {'tagName': tag, 'data': data}
    if kind.startswith('record:'):
        return record(rng, RECORDS[kind[7:]])
    if kind.startswith('items:'):
        return [record(rng, RECORDS[kind[6:]]) for _ in range(rng.randrange(0, 3))]
    raise ValueError(kind)


def record(rng, fields):
    return {name: value(rng, kind) for name, kind in fields}


def main():
    rng = random.Random(int(sys.argv[1]))
    rounds = int(sys.argv[2])
    out = sys.stdout.buffer
    for _ in range(rounds):
        for name, fields in VARIANTS:
            request = {'globals': record(rng, GLOBALS), 'command': {name: record(rng, fields)}}
            line = json.dumps(request, ensure_ascii=False, separators=(',', ':'))
            out.write(line.encode('utf-8') + b'\n')


if __name__ == '__main__':
    main()
