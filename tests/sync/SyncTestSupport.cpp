/*
 * Defines the runtime class RecordingDelegate and binds its processDelta: method.
 */
#include "SyncTestSupport.h"

namespace synctest {
QEL_DEFINE_CLASS(RecordingDelegate, QEL_METHOD("processDelta:", &RecordingDelegate::processDelta))
} // namespace synctest
