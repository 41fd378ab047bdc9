// Q3Login: target of the login button and of Return in the password field.
// A wrong password beeps and empties the field; the right one rewrites a
// key whose password is still plain text with its salted hash, hides the
// login controls, starts the transceiver and the data server, builds one
// tab per visible sheet, swaps the login window for the main window and
// creates the status item.
//
// Refers to the windows it works on. Interface thread only.
#pragma once

#include "foundation/NSObject.h"

class Q3MainWindows;

class Q3Login : public NSObject {
    QEL_CLASS(Q3Login, NSObject)
public:
    Q3Login();
    ~Q3Login() override;

    Ref<Q3Login> initWithWindows(Q3MainWindows* windows);

    // The login. True when the password matched (also when already logged
    // in, which does nothing more).
    bool perform();

    bool isLoggedIn() const { return loggedIn_; }

private:
    void buildTabs();
    void createStatusItem();

    Q3MainWindows* windows_ = nullptr; // not owned
    bool loggedIn_ = false;
};
