/*
 * Replaces the process-wide default thread attributes, so threads created without attributes of
 * their own get the given stack size.
 */
#include "velko_quibex/app/thread_stacks.hpp"

#include <pthread.h>

namespace velko_quibex::app {

bool use_small_thread_stacks(std::size_t bytes) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    const bool ok = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

}  // namespace velko_quibex::app
