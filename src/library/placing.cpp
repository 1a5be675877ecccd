#include "library/placing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/durable.h"
#include "core/paths.h"

namespace library {

namespace fs = std::filesystem;

namespace {

IoError refusing_to_replace(const fs::path& destination) {
    return IoError{IoError::Kind::AlreadyExists, EEXIST, "refusing to replace " + destination.string(), destination};
}

}  // namespace

fs::path cross_volume_temp(const fs::path& destination) {
    const fs::path name = destination.filename();
    fs::path temp = destination.parent_path() / (name.empty() ? fs::path("placed") : name);
    temp += ".qz_xvol.tmp";
    return temp;
}

IoResult<void> place_file(const fs::path& source, const fs::path& destination) {
    for (const fs::path* p : {&source, &destination})
        if (auto refusal = utf8_name_refusal(*p))
            return std::unexpected(IoError{IoError::Kind::InvalidData, 0, std::move(*refusal), *p});

    // A file, folder or link already there is refused. The renames below refuse one that
    // turns up after this look as well; this only spares the work of a copy.
    if (core::exists_no_follow(destination)) return std::unexpected(refusing_to_replace(destination));

    const fs::path folder = destination.parent_path();
    const int renamed = platform::rename_no_replace_code(source, destination);
    if (renamed == 0) {
        (void)platform::sync_folder(folder);
        return {};
    }
    if (renamed == EEXIST) return std::unexpected(refusing_to_replace(destination));

    // Most often the two lie on different file systems: copy, prove, then rename into place.
    const fs::path temp = cross_volume_temp(destination);
    ::unlink(temp.c_str());  // a leftover of an earlier crash; a failure shows in the copy
    auto copied = library::copy_file(source, temp);
    if (!copied) return std::unexpected(std::move(copied.error()));  // the copy removed its own file
    auto reread = hash_file(temp);
    if (!reread) {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(reread.error()));
    }
    if (*reread != copied->digest) {
        ::unlink(temp.c_str());
        return std::unexpected(IoError{IoError::Kind::InvalidData, 0,
                                       fmt::format("the copy of {} that landed on {} is not the bytes we wrote \u2014 "
                                                   "nothing was placed and nothing was removed",
                                                   source.string(), destination.string()),
                                       destination});
    }
    if (const int err = platform::rename_no_replace_code(temp, destination); err != 0) {
        ::unlink(temp.c_str());
        if (err == EEXIST) return std::unexpected(refusing_to_replace(destination));
        return std::unexpected(IoError::from_errno(err, destination));
    }
    // The placed name reaches the disk before the only other copy goes.
    (void)platform::sync_folder(folder);
    if (::unlink(source.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        std::fprintf(stderr, "placed %s but could not remove the staged copy %s: %s\n", destination.c_str(),
                     source.c_str(), why.c_str());
        return {};
    }
    (void)platform::sync_folder(source.parent_path());
    return {};
}

}  // namespace library
