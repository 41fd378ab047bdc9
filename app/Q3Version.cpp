/*
 * Supplies the fixed version strings and builds the product title from the current version
 * object's number and release stage.
 */
#include "app/Q3Version.h"

QEL_DEFINE_CLASS(Q3Version)
QEL_DEFINE_CLASS(Q3VersionExt)

Ref<NSString> Q3Version::version() const {
    return NSString::stringWithUTF8String("3.0");
}

Ref<NSString> Q3Version::productTitle() {
    Ref<Q3Version> current = currentVersion();
    // The first stage that holds wins; each suffix carries its own leading space, so version "3.0"
    // with no stage gives "QEL 3.0" without a trailing blank.
    const char* stage = current->isAlpha()              ? " alpha"
                        : current->isBeta()             ? " beta"
                        : current->isReleaseCandidate() ? " rc"
                                                        : "";
    return NSString::stringWithFormat("QEL %s%s", current->version()->UTF8String(), stage);
}

Ref<NSString> Q3VersionExt::APIVersion() const {
    return NSString::stringWithUTF8String("1.0");
}
