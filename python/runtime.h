// The binding's access to the process-wide runtime.
//
// Engine operations run on the calling thread, with the interpreter lock
// held; their file reads are handed to the runtime's blocking threads, and
// the caller waits for each (core/runtime/runtime.h). So a method does not
// hand its operation anywhere: it makes sure the runtime exists, since its
// build is what can fail, and then calls the engine. Only the methods that
// run engine operations ask for it (open, reload, the searches and
// get_document), and only after their arguments were converted and their
// field names found; importing the module or asking for counts never creates
// it.
#pragma once

#include <Python.h>

#include "core/runtime/runtime.h"

namespace zelvar::python {

// The runtime, built first if it does not exist yet. A build failure raises
// the internal-failure exception "Failed to create Tokio runtime: <reason>"
// and returns null; the next call tries again.
runtime::Runtime* get_runtime();

}  // namespace zelvar::python
