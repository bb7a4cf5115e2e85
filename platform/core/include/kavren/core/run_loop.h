// The main thread's run loop (CFRunLoopRun's stand-in) for a program whose work all happens on
// queues: the main thread only waits in it until the program is asked to end.
#pragma once

namespace kavren::core {

// Blocks the calling thread until stop_main_run_loop is called (from any thread); a stop made
// before the run is kept, so the run then returns at once.
void run_main_run_loop();
void stop_main_run_loop();

}  // namespace kavren::core
