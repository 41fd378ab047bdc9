// qel-admin rows: what the sheet's table shows the key's user.
#include "actions/Q3ActionCSVExport.h"
#include "admin/AdminArguments.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSString.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3TableDataSource.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

class RowsCommand : public AdminCommand {
public:
    const char* name() const override { return "rows"; }
    const char* summary() const override {
        return "print a sheet's table as the user sees it (CSV)";
    }
    const char* usage() const override {
        return "Usage: qel-admin rows DIR SHEET\n"
               "Prints what the table of SHEET shows the key's user: a header line with the\n"
               "column titles (the unseen mark, the conflict mark, the table fields, the\n"
               "stamp columns), then the rows in displayed order after filters and rights,\n"
               "each cell as the table formats it (\"*\" marks an unseen record, \"!\" one\n"
               "with concurrent edits that lost, see 'qel-admin conflicts'). CSV with every\n"
               "value quoted, lines ended by CR LF (RFC 4180). Needs the right to see the\n"
               "sheet.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 2) return usageError("expects DIR and SHEET");
        AdminSession session;
        session.openOnly({a.operands()[1]});
        session.openToRead();
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Sheet* sheet = session.visibleSheetOrComplain(a.operands()[1]);
        if (!sheet) return kExitFailure;
        Q3TableDataSource* source = sheet->tableDataSource();
        if (!source) {
            AdminSession::error("sheet '%s' has no table", a.operands()[1].c_str());
            return kExitFailure;
        }
        source->filter();

        std::vector<std::pair<Ref<NSString>, std::string>> columns = columnsOf(sheet);
        std::vector<Q3TableDataSource::CellColumn> cells;
        std::string bytes;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i) bytes += ",";
            Q3ActionCSVExport::appendQuoted(bytes, columns[i].second);
            cells.push_back(source->cellColumn(columns[i].first));
        }
        bytes += "\r\n";
        // The lines are gathered and written a chunk at a time.
        constexpr size_t kChunk = 1 << 20;
        bytes.reserve(kChunk + 4096);
        FILE* out = AdminSession::out();
        auto written = [&] {
            if (std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size()) return true;
            AdminSession::error("writing the rows failed: %s", std::strerror(errno));
            return false;
        };
        int rows = source->numberOfRowsInTableView(nullptr);
        for (int row = 0; row < rows; ++row) {
            for (size_t i = 0; i < cells.size(); ++i) {
                if (i) bytes += ",";
                appendCell(bytes, source->cellValueOfColumn_row(cells[i], row).get());
            }
            bytes += "\r\n";
            if (bytes.size() < kChunk) continue;
            if (!written()) return kExitFailure;
            bytes.clear();
        }
        return written() ? kExitOk : kExitFailure;
    }

private:
    // The cell's text quoted; nothing as the empty text.
    static void appendCell(std::string& bytes, NSObject* cell) {
        if (auto* text = as<NSString>(cell)) {
            Q3ActionCSVExport::appendQuoted(bytes, text->view());
            return;
        }
        Ref<NSString> description = cell ? cell->description() : Ref<NSString>();
        Q3ActionCSVExport::appendQuoted(bytes, description ? description->view() : "");
    }

    // The table's columns, identifier and title, in the order the form
    // builds them.
    static std::vector<std::pair<Ref<NSString>, std::string>> columnsOf(Q3Sheet* sheet) {
        std::vector<std::pair<Ref<NSString>, std::string>> columns;
        columns.emplace_back(NSSTR("_seen_"), "");
        columns.emplace_back(NSSTR("_conflict_"), "");
        for (const Q3FieldDefinition& definition : sheet->fieldDefinitions()) {
            NSString* field = definition.name();
            if (!sheet->inView()->member(field)) continue;
            auto* label = as<NSString>(sheet->fieldLabels()->objectForKey(field));
            columns.emplace_back(field, label ? label->stdString() : field->stdString());
        }
        const std::pair<bool, std::pair<const char*, const char*>> stamps[] = {
            {sheet->createdInView(), {"__created", "created"}},
            {sheet->modifiedInView(), {"__modified", "modified"}},
            {sheet->creatorInView(), {"__creator", "creator"}},
            {sheet->modifierInView(), {"__modifier", "modifier"}},
        };
        for (const auto& [shown, stamp] : stamps)
            if (shown)
                columns.emplace_back(NSString::stringWithUTF8String(stamp.first),
                                     LocalizedString(stamp.second)->stdString());
        return columns;
    }
};

} // namespace

QEL_ADMIN_COMMAND(RowsCommand);
