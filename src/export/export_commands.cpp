#include "export/export_commands.h"

#include "export/catalog_export.h"
#include "export/export_copy.h"
#include "export/export_format.h"

namespace export_commands {

namespace {

// The quality is refused before a job starts, so a value the slider cannot give never
// leaves a failed job behind.
Result<int64_t> format_start_checked(command::CallContext& ctx, photo_filter::PhotoFilter filter, std::string dest,
                                     export_format::ExportFormat format, export_files::ExportStructure structure) {
    const bool has_quality =
        format.kind == export_format::Kind::Jpeg || format.kind == export_format::Kind::WebpLossy;
    if (has_quality && (format.quality < 1 || format.quality > 100)) {
        // The destination is still checked first: its sentence says more.
        auto checked = export_files::check_destination(ctx.state.settings_copy(), dest);
        if (!checked) return fail(checked.error());
        return fail("Quality must be between 1 and 100.");
    }
    return export_format::export_format_start(ctx, std::move(filter), std::move(dest), format, structure);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    export_copy::install_export_body();
    export_format::install_export_convert_body();
    catalog_export::install_catalog_export_body();
    table.bind<&export_copy::export_preflight>("export_preflight");
    table.bind<&export_copy::export_start>("export_start");
    table.bind<&export_format::export_format_preflight>("export_format_preflight");
    table.bind<&format_start_checked>("export_format_start");
    table.bind<&catalog_export::catalog_export>("catalog_export");
}

}  // namespace export_commands
