// Q3ActionTestForm: turns a record of the "form" sheet, with its records of
// the "formfield" sheet, into a sheet list and builds a Q3Sheet from it.
// The workspace renders every released form at start-up; as a sheet action
// on the form sheet it renders the selected form into a window of its own.
//
// No state. render:: may run wherever sheets are built (start-up, tests,
// the shell tool); perform:: runs on the event-loop thread.
#pragma once

#include "foundation/NSObject.h"

class NSMutableArray;
class NSNumber;
class Q3Matrix;
class Q3Sheet;

class Q3ActionTestForm : public NSObject {
    QEL_CLASS(Q3ActionTestForm, NSObject)
public:
    // The sheet list of the form in row `row` of the form matrix: the
    // source entry, the name, the field declarations in the text order of
    // their "order" values, validation, tooltip and default entries, the
    // role restrictions and the two report actions. Nothing when the row
    // is outside the matrix or the form has no "name".
    static Ref<NSMutableArray> sheetListForRow_matrix(int row, Q3Matrix* formMatrix);

    // A new sheet (owned by the caller) built from the form's sheet list
    // with the form matrix's workspace. Nothing, with one log line, when the
    // row names no form or the matrix has no workspace.
    Ref<Q3Sheet> render(NSNumber* row, Q3Matrix* formMatrix);

    // Renders every form not yet known to the workspace (kept in its sheets,
    // window built but hidden), then the selected one once more, replacing
    // its earlier sheet, and shows it in its own window.
    void perform(NSNumber* row, Q3Matrix* formMatrix);
};
