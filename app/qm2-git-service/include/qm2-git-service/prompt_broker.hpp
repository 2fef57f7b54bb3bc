#pragma once

// The prompt broker is shared with the Vorn service; it lives in qm2-vcs. These names keep the
// Git side's spelling.
#include "qm2-vcs/prompt_broker.hpp"

namespace qm2::git_service {

using vcs::ConfirmPrompt;
using vcs::CredentialRequiredPrompt;
using vcs::DirtyWorkingCopyPrompt;
using vcs::FileSizeWarningPrompt;
using vcs::kPromptQueueCapacity;
using vcs::Prompt;
using vcs::prompt_json;
using vcs::prompt_response_from_text;
using vcs::prompt_response_text;
using vcs::PromptBroker;
using vcs::PromptDiagnostics;
using vcs::PromptRequest;
using vcs::PromptResponse;
using vcs::PushRejectedPrompt;
using vcs::RevertConfirmPrompt;
using vcs::UnsavedFilesPrompt;

}  // namespace qm2::git_service
