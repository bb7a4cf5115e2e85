// Whether the process that started the tool is gone. On Linux an orphan is re-parented to the
// nearest subreaper, not necessarily to process 1, so the test is "the parent process ID is no
// longer the one seen at start". A parent of process 1 at start means the real parent was gone
// before the tool could see it (or process 1 started the tool): that counts as gone from the start.
#pragma once

// Records the current parent; called once when the tool starts.
void remember_parent();

// True when the parent recorded at start was process 1, or is no longer the tool's parent.
bool parent_gone();

// True when the parent recorded at start was a process of its own (not process 1) and is no
// longer the tool's parent: the host that started the tool has ended since.
bool parent_left();
