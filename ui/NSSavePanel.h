// NSSavePanel: the platform's save-file dialog (QFileDialog), asking for
// the path of a file to write, starting at a proposed path.
//
// runModal blocks its caller until the user answers; a call from another
// thread asks on the graphical thread and waits, and with no loop running
// there the panel counts as cancelled. The chosen path is the user's own
// and may lie anywhere. Tests answer panels through setTestResponder, so no
// test blocks. Owns its texts only.
#pragma once

#include "foundation/NSString.h"

#include <functional>

class NSSavePanel : public NSObject {
    QEL_CLASS(NSSavePanel, NSObject)
public:
    NSSavePanel();
    ~NSSavePanel() override;

    static Ref<NSSavePanel> savePanel();

    void setTitle(NSString* title) { title_ = title; }
    NSString* title() const { return title_.get(); }
    // The path first proposed (folder and name); relative paths are taken
    // from the current folder.
    void setProposedPath(NSString* path) { proposed_ = path; }
    NSString* proposedPath() const { return proposed_.get(); }
    // The file types offered, in Qt's words ("CSV files (*.csv)").
    void setFilter(NSString* filter) { filter_ = filter; }

    // 1 once a path was chosen, 0 when cancelled.
    int runModal();
    // The absolute path chosen by the last runModal; nothing before.
    NSString* filename() const { return filename_.get(); }

    // Test seam: every panel run is answered by responder (a path, or
    // nothing to cancel) instead of being shown. An empty function shows
    // panels to the user again.
    using Responder = std::function<Ref<NSString>(NSSavePanel* panel)>;
    static void setTestResponder(Responder responder);

private:
    Ref<NSString> title_;
    Ref<NSString> proposed_;
    Ref<NSString> filter_;
    Ref<NSString> filename_;
};
