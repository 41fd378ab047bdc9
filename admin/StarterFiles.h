// StarterFiles: the files a new installation starts from, built into the
// program so that qel-admin init needs nothing beside itself: the commented
// starter configuration (admin/starter/cro.qel) and the PDF layout of its
// contacts sheet (the demo's, scripts/demo/layout-contacts.xml).
//
// Constant texts; any thread.
#pragma once

class StarterFiles {
public:
    // The text of conf/cro.qel.
    static const char* configuration();
    // The text of layout/layout-contacts.xml.
    static const char* contactsLayout();
};
