// Whether the process that started the tool is gone. On Linux an orphan is re-parented to the
// nearest subreaper, not necessarily to process 1, so the test is "the parent process ID is no
// longer the one seen at start".
#pragma once

// Records the current parent; called once when the tool starts.
void remember_parent();

// True once the parent recorded at start is no longer the tool's parent.
bool parent_gone();
