#include "queue/archive_list.h"

#include "queue/archive_walk.h"

namespace queue {

Result<ArchiveWalk> walk_archive(const std::filesystem::path& path, ArchiveFormat format,
                                 const std::function<bool(const ArchiveEntry&)>& visit, uint64_t limit,
                                 const UnreadVisitor& unread) {
    auto reader = queue::ArchiveReader::open(path, format);
    if (!reader) return fail(std::move(reader.error()));
    ArchiveWalk walk;
    ArchiveEntry entry;
    while (walk.examined < limit) {
        const auto step = reader->next(entry);
        if (step == queue::ArchiveReader::Step::End) break;
        if (step == queue::ArchiveReader::Step::EncryptedHeaders) {
            walk.encrypted_headers = true;
            break;
        }
        if (step == queue::ArchiveReader::Step::Damaged) {
            // Nothing could be read at all, and no directory says what was there: not an
            // archive of this kind.
            if (walk.examined == 0 && format == ArchiveFormat::Zip && !reader->declared_entries())
                return fail("not a valid zip: " + reader->damage());
            walk.stopped_by_damage = true;
            walk.damage = reader->damage();
            if (unread) reader->unread(unread, limit - walk.examined);
            return walk;
        }
        ++walk.examined;
        for (char& c : entry.name)
            if (c == '\\') c = '/';
        if (!visit(entry)) return walk;
    }
    // The limit was reached: say whether, and how much, it left out.
    if (walk.examined >= limit && reader->next(entry) == queue::ArchiveReader::Step::Entry) {
        walk.limited = true;
        if (const auto declared = reader->declared_entries(); declared && *declared > walk.examined)
            walk.left_out = *declared - walk.examined;
    }
    return walk;
}

}  // namespace queue
