// The first live prerequisite: exchange credentials stored by the engine.
// The engine keeps "configured" or "credentials.json" (a file or a folder)
// in `app_data_dir`; the shell only tests whether either exists.
#pragma once

namespace vm {

// True when either marker exists. The folder is computed anew on every call;
// never fails; callable from any thread.
bool credentials_configured();

}  // namespace vm
