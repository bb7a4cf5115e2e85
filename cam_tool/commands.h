// The tool's commands; each returns the process exit code.
#pragma once

int cmd_list();
int cmd_auth();
int cmd_feed(const char* shm_name);
int cmd_capture(const char* shm_name, const char* unique_id, const char* width, const char* height,
                const char* fps);
