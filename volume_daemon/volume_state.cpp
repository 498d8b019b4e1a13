/*
 * Binds a global reference to one heap-allocated record, never deleted here.
 */
#include "volume_state.h"

volume_daemon_state& volume_state = *new volume_daemon_state;
