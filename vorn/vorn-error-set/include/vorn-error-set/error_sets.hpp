#pragma once

#include "vorn-error-set/error_set.hpp"

namespace vorn::error_set {

// The error sets of the library by name; their kinds are in kSetTable.
using RepositoryError = ErrorSet<SetId::RepositoryError>;
using BranchError = ErrorSet<SetId::BranchError>;
using RevisionInfoError = ErrorSet<SetId::RevisionInfoError>;
using RevisionDiffError = ErrorSet<SetId::RevisionDiffError>;
using RevisionHistoryError = ErrorSet<SetId::RevisionHistoryError>;
using HistoryError = ErrorSet<SetId::HistoryError>;
using ArgumentError = ErrorSet<SetId::ArgumentError>;
using FilesystemOperationError = ErrorSet<SetId::FilesystemOperationError>;
using MergeError = ErrorSet<SetId::MergeError>;
using BranchCreateError = ErrorSet<SetId::BranchCreateError>;
using BranchInfoError = ErrorSet<SetId::BranchInfoError>;
using CommitError = ErrorSet<SetId::CommitError>;
using LinkError = ErrorSet<SetId::LinkError>;
using BranchPushError = ErrorSet<SetId::BranchPushError>;
using BranchResetError = ErrorSet<SetId::BranchResetError>;
using RealizeError = ErrorSet<SetId::RealizeError>;
using FileResetError = ErrorSet<SetId::FileResetError>;
using FileDirtyError = ErrorSet<SetId::FileDirtyError>;
using FileWriteError = ErrorSet<SetId::FileWriteError>;
using ImmutableDataError = ErrorSet<SetId::ImmutableDataError>;
using FragmentStoreError = ErrorSet<SetId::FragmentStoreError>;
using DependencyResolutionError = ErrorSet<SetId::DependencyResolutionError>;
using StageError = ErrorSet<SetId::StageError>;
using UnstageError = ErrorSet<SetId::UnstageError>;
using StatusError = ErrorSet<SetId::StatusError>;
using StateError = ErrorSet<SetId::StateError>;
using LayerError = ErrorSet<SetId::LayerError>;
using MetadataError = ErrorSet<SetId::MetadataError>;
using SharedStoreError = ErrorSet<SetId::SharedStoreError>;
using RepositoryCloneError = ErrorSet<SetId::RepositoryCloneError>;
using AuthLoginError = ErrorSet<SetId::AuthLoginError>;
using RemoteConnectionError = ErrorSet<SetId::RemoteConnectionError>;
using PathError = ErrorSet<SetId::PathError>;
using StoreError = ErrorSet<SetId::StoreError>;
using LocalStoreError = ErrorSet<SetId::LocalStoreError>;
using ImmutableStoreOpenError = ErrorSet<SetId::ImmutableStoreOpenError>;
using AnchorError = ErrorSet<SetId::AnchorError>;
using NodeNameError = ErrorSet<SetId::NodeNameError>;
using RepositoryCreateError = ErrorSet<SetId::RepositoryCreateError>;
using CredentialError = ErrorSet<SetId::CredentialError>;
// Resolution of a revision reference.
using RevisionError = ErrorSet<SetId::RevisionError>;

// Names under which other areas of the library know some of these sets.
// The transport layer's connection errors.
using TransportError = RemoteConnectionError;
// The storage layer's fragment and payload errors as the revision layer meets them.
using StorageError = FragmentStoreError;
// Storing and loading the anchors of an instance.
using InstanceError = AnchorError;
// Loading a user token from the token store.
using TokenStoreError = CredentialError;

}  // namespace vorn::error_set
