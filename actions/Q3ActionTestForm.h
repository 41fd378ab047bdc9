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
    // role restrictions and the two report actions (printing needs the
    // right to read, designing the default update). Nothing when the row
    // is outside the matrix or the form has no "name".
    static Ref<NSMutableArray> sheetListForRow_matrix(int row, Q3Matrix* formMatrix);

    // A new sheet (owned by the caller) built from the form's sheet list
    // with the form matrix's workspace. Nothing, with one log line, when the
    // row names no form or the matrix has no workspace; a sheet without a
    // name (after a configuration error) when the form's name is no word or
    // a sheet of that name exists.
    Ref<Q3Sheet> render(NSNumber* row, Q3Matrix* formMatrix);

    // Renders every form not yet known to the workspace (kept in its sheets,
    // window built but hidden), then shows the selected form's sheet in its
    // own window: the sheet of that name when there is one (released or
    // tried before), so one name never has two sheets.
    void perform(NSNumber* row, Q3Matrix* formMatrix);
};
