// The app's own SSH key pair (Ed25519, comment server_layout::kKeyComment) in
// the server folder: made once with ssh-keygen, then reused for as long as
// both files exist. Blocking while ssh-keygen runs; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"
#include "shared/server_record.h"

namespace vm {

// Answers the public key's text, trimmed. When either file is missing both
// are made anew (a server set up with the earlier key then refuses the app
// until the new key is added). Fails with one sentence.
Result<std::string> setup_ssh_key(const ServerFolder& folder);

}  // namespace vm
