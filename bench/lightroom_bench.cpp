// A Lightroom Classic catalog read during an import plan's scan: the Lightroom step the scan
// runs on a source (`importplan::find_catalogs`: the catalog opened, every image read, its
// harvest rows written into the library's catalog, matched to the plan's files), against the
// `sqlite3` command-line tool doing the same work in the same run: the catalog attached to a
// copy of the library catalog and one INSERT … SELECT reading the same rows and writing the
// same columns (the facts, the XMP packet and the plan file of each image). Prints both
// times, the ratio (sqlite3's time ÷ ours, 1.0 meaning as quick as sqlite3), the peak
// resident memory of the step, the time of the reading alone (every photo read and dropped)
// and of rows of the same sizes written alone. The step reads with the threads the plan scan is
// granted as the program starts (startup_grant.h).
//
// The catalog is made once, shaped as Lightroom Classic makes one: its tables with their own
// columns (also those the reader does not read) and indexes, a keyword tree with a nameless
// root, collections, faces, stacks, imports, develop settings and history, and an XMP packet of
// about 5 KB for every photo. The plan holds one file for each of the catalog's photos.
// ORRERIUM_BENCH_FILES sets the number of photos (default 100,000), ORRERIUM_BENCH_DIR the
// folder it is all made in (default a fresh folder under /tmp; a catalog already there for
// the same number of photos is used again).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "catalog/catalog.h"
#include "catalog/sqlite.h"
#include "importplan/commit_batch.h"
#include "importplan/plan_sources.h"
#include "lightroom/catalog_open.h"
#include "lightroom/catalog_reader.h"
#include "importplan/scan_lightroom.h"
#include "settings/settings.h"
#include "startup_grant.h"
#include "support/lrcat_fixtures.h"

namespace {

namespace fs = std::filesystem;
using bench_common::Clock;
using bench_common::seconds_since;

// Lightroom Classic's own tables, with the columns it gives them.
constexpr const char* kSchema = R"sql(
CREATE TABLE Adobe_variablesTable (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, name, type, value NOT NULL DEFAULT '');
CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, absolutePath UNIQUE NOT NULL DEFAULT '', name NOT NULL DEFAULT '', relativePathFromCatalog);
CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, parentId INTEGER, pathFromRoot NOT NULL DEFAULT '', rootFolder INTEGER NOT NULL DEFAULT 0, visibility INTEGER);
CREATE UNIQUE INDEX index_AgLibraryFolder_rootFolderAndPath ON AgLibraryFolder( rootFolder, pathFromRoot );
CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, baseName NOT NULL DEFAULT '', errorMessage, errorTime, extension NOT NULL DEFAULT '', externalModTime, folder INTEGER NOT NULL DEFAULT 0, idx_filename NOT NULL DEFAULT '', importHash, lc_idx_filename NOT NULL DEFAULT '', lc_idx_filenameExtension NOT NULL DEFAULT '', md5, modTime, originalFilename NOT NULL DEFAULT '', sidecarExtensions);
CREATE UNIQUE INDEX index_AgLibraryFile_nameAndFolder ON AgLibraryFile( lc_idx_filename, folder );
CREATE INDEX index_AgLibraryFile_folder ON AgLibraryFile( folder );
CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, aspectRatioCache NOT NULL DEFAULT -1, bitDepth NOT NULL DEFAULT 0, captureTime, colorChannels NOT NULL DEFAULT 0, colorLabels NOT NULL DEFAULT '', colorMode NOT NULL DEFAULT -1, copyCreationTime NOT NULL DEFAULT -63113817600, copyName, copyReason, developSettingsIDCache, editLock INTEGER NOT NULL DEFAULT 0, fileFormat NOT NULL DEFAULT 'unset', fileHeight, fileWidth, hasMissingSidecars INTEGER, masterImage INTEGER, orientation, originalCaptureTime, originalRootEntity INTEGER, panningDistanceH, panningDistanceV, pick NOT NULL DEFAULT 0, positionInFolder NOT NULL DEFAULT 'z', propertiesCache, pyramidIDCache, rating, rootFile INTEGER NOT NULL DEFAULT 0, sidecarStatus, touchCount NOT NULL DEFAULT 0, touchTime NOT NULL DEFAULT 0);
CREATE INDEX index_Adobe_images_captureTime ON Adobe_images( captureTime );
CREATE INDEX index_Adobe_images_rootFile ON Adobe_images( rootFile );
CREATE TABLE AgHarvestedExifMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, aperture, cameraModelRef INTEGER, cameraSNRef INTEGER, dateDay, dateMonth, dateYear, flashFired INTEGER, focalLength, gpsLatitude, gpsLongitude, gpsSequence NOT NULL DEFAULT 0, hasGPS INTEGER, isoSpeedRating, lensRef INTEGER, shutterSpeed);
CREATE INDEX index_AgHarvestedExifMetadata_image ON AgHarvestedExifMetadata( image );
CREATE TABLE AgInternedExifCameraModel (id_local INTEGER PRIMARY KEY, searchIndex, value);
CREATE TABLE AgInternedExifLens (id_local INTEGER PRIMARY KEY, searchIndex, value);
CREATE TABLE AgHarvestedIptcMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, cityRef INTEGER, copyrightState INTEGER, countryRef INTEGER, creatorEmailRef INTEGER, creatorRef INTEGER, isoCountryCodeRef INTEGER, jobIdentifierRef INTEGER, locationDataOrigination NOT NULL DEFAULT 'unset', locationGPSSequence NOT NULL DEFAULT -1, locationRef INTEGER, stateRef INTEGER);
CREATE INDEX index_AgHarvestedIptcMetadata_image ON AgHarvestedIptcMetadata( image );
CREATE TABLE AgInternedIptcCity (id_local INTEGER PRIMARY KEY, searchIndex, value);
CREATE TABLE AgInternedIptcCountry (id_local INTEGER PRIMARY KEY, searchIndex, value);
CREATE TABLE AgInternedIptcLocation (id_local INTEGER PRIMARY KEY, searchIndex, value);
CREATE TABLE AgInternedIptcState (id_local INTEGER PRIMARY KEY, searchIndex, value);
CREATE TABLE AgLibraryIPTC (id_local INTEGER PRIMARY KEY, altTextAccessibility, caption, copyright, extDescrAccessibility, image INTEGER NOT NULL DEFAULT 0);
CREATE INDEX index_AgLibraryIPTC_image ON AgLibraryIPTC( image );
CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, allowFastRender INTEGER, beforeSettingsIDCache, croppedHeight, croppedWidth, digest, fileHeight, fileWidth, filterHeight, filterWidth, grayscale INTEGER, hasAutoTone INTEGER, hasBWMixer INTEGER, hasCrop INTEGER, hasDevelopAdjustments INTEGER, hasDevelopAdjustmentsEx, historySettingsID, image INTEGER, processVersion, profileCorrections, removeChromaticAberration, settingsID, snapshotID, text, validatedForVersion, whiteBalance);
CREATE INDEX index_Adobe_imageDevelopSettings_image ON Adobe_imageDevelopSettings( image );
CREATE TABLE Adobe_libraryImageDevelopHistoryStep (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, dateCreated, digest, hasDevelopAdjustments, image INTEGER, name, relValueString, text, valueString);
CREATE INDEX index_Adobe_libraryImageDevelopHistoryStep_imageDateCreated ON Adobe_libraryImageDevelopHistoryStep( image, dateCreated );
CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, additionalInfoSet INTEGER NOT NULL DEFAULT 0, embeddedXmp INTEGER NOT NULL DEFAULT 0, externalXmpIsDirty INTEGER NOT NULL DEFAULT 0, image INTEGER, incrementalWhiteBalance INTEGER NOT NULL DEFAULT 0, internalXmpDigest, isRawFile INTEGER NOT NULL DEFAULT 0, lastSynchronizedHash, lastSynchronizedTimestamp NOT NULL DEFAULT -63113817600, metadataPresetID, metadataVersion, monochrome INTEGER NOT NULL DEFAULT 0, xmp NOT NULL DEFAULT '');
CREATE INDEX index_Adobe_AdditionalMetadata_imageAndStatus ON Adobe_AdditionalMetadata( image, externalXmpIsDirty );
CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, dateCreated NOT NULL DEFAULT '', genealogy NOT NULL DEFAULT '', imageCountCache DEFAULT -1, includeOnExport INTEGER NOT NULL DEFAULT 1, includeParents INTEGER NOT NULL DEFAULT 1, includeSynonyms INTEGER NOT NULL DEFAULT 1, keywordType, lastApplied, lc_name, name, parent INTEGER);
CREATE INDEX index_AgLibraryKeyword_parentAndLcName ON AgLibraryKeyword( parent, lc_name );
CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER NOT NULL DEFAULT 0, tag INTEGER NOT NULL DEFAULT 0);
CREATE INDEX index_AgLibraryKeywordImage_image ON AgLibraryKeywordImage( image );
CREATE INDEX index_AgLibraryKeywordImage_tag ON AgLibraryKeywordImage( tag );
CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', genealogy NOT NULL DEFAULT '', imageCount, name NOT NULL DEFAULT '', parent INTEGER, systemOnly NOT NULL DEFAULT '');
CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, pick NOT NULL DEFAULT 0, positionInCollection);
CREATE INDEX index_AgLibraryCollectionImage_imageCollection ON AgLibraryCollectionImage( image, collection );
CREATE TABLE AgLibraryFace (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, bl_x, bl_y, br_x, br_y, cluster INTEGER, compatibleVersion, ignored INTEGER, image INTEGER NOT NULL DEFAULT 0, imageOrientation NOT NULL DEFAULT '', orientation, origination NOT NULL DEFAULT 0, propertiesCache, regionType NOT NULL DEFAULT 0, skipSuggestion INTEGER, tl_x NOT NULL DEFAULT '', tl_y NOT NULL DEFAULT '', touchCount NOT NULL DEFAULT 0, touchTime NOT NULL DEFAULT -63113817600, tr_x, tr_y, version);
CREATE INDEX index_AgLibraryFace_image ON AgLibraryFace( image );
CREATE TABLE AgLibraryKeywordFace (id_local INTEGER PRIMARY KEY, face INTEGER NOT NULL DEFAULT 0, keyFace INTEGER, rankOrder, tag INTEGER NOT NULL DEFAULT 0, userPick INTEGER, userReject INTEGER);
CREATE INDEX index_AgLibraryKeywordFace_face ON AgLibraryKeywordFace( face );
CREATE TABLE AgLibraryPublishedCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', genealogy NOT NULL DEFAULT '', imageCount, isDefaultCollection, name NOT NULL DEFAULT '', parent INTEGER, publishedUrl, remoteCollectionId, systemOnly NOT NULL DEFAULT '');
CREATE TABLE AgLibraryPublishedCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, pick NOT NULL DEFAULT 0, positionInCollection);
CREATE INDEX index_AgLibraryPublishedCollectionImage_image ON AgLibraryPublishedCollectionImage( image );
CREATE TABLE AgLibraryFolderStackImage (id_local INTEGER PRIMARY KEY, collapsed INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, position NOT NULL DEFAULT '', stack INTEGER NOT NULL DEFAULT 0);
CREATE INDEX index_AgLibraryFolderStackImage_image ON AgLibraryFolderStackImage( image );
CREATE TABLE AgLibraryImport (id_local INTEGER PRIMARY KEY, imageCount, importDate NOT NULL DEFAULT '', name);
CREATE TABLE AgLibraryImportImage (id_local INTEGER PRIMARY KEY, image INTEGER NOT NULL DEFAULT 0, import INTEGER NOT NULL DEFAULT 0);
CREATE INDEX index_AgLibraryImportImage_imageAndImport ON AgLibraryImportImage( image, import );
)sql";

// The same work done by the `sqlite3` tool: the Lightroom catalog attached to a copy of the
// library catalog (the plan's files in it), and one INSERT … SELECT writing the harvest's
// columns for every image (the keys, the facts as a JSON object read from the same tables the
// reader reads, the XMP packet, the plan file of the same folder and name), with the library
// catalog's own journal and sync settings. {0} is the plan, {1} the catalog's path as an SQL
// literal.
constexpr const char* kPeerHarvest = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
ATTACH {1} AS lr;
BEGIN IMMEDIATE;
INSERT INTO lr_catalogs(plan_id, catalog_path, catalog_version)
  SELECT {0}, {1}, COALESCE((SELECT value FROM lr.Adobe_variablesTable WHERE name='Adobe_DBVersion' LIMIT 1), '');
CREATE TEMP TABLE plan_keys(k TEXT PRIMARY KEY, id INTEGER) WITHOUT ROWID;
INSERT OR IGNORE INTO plan_keys
  SELECT lower(COALESCE(d.rel_dir || '/', '') || f.name), f.id FROM dup_plan_files f LEFT JOIN dup_plan_dirs d ON d.id = f.dir_id
  WHERE f.plan_id = {0};
INSERT OR REPLACE INTO lr_harvest(plan_id, catalog_id, lr_image_id, path_key, tail_key, name_key, facts_json, xmp, plan_file_id)
WITH img AS (
  SELECT i.id_local AS id, i.rating, i.pick, i.colorLabels, i.captureTime, i.orientation, i.copyName,
         f.idx_filename AS name, rtrim(fo.pathFromRoot, '/') AS dir,
         replace(rf.absolutePath || fo.pathFromRoot || f.idx_filename, '\', '/') AS lr_path
  FROM lr.Adobe_images i JOIN lr.AgLibraryFile f ON f.id_local = i.rootFile
  JOIN lr.AgLibraryFolder fo ON fo.id_local = f.folder JOIN lr.AgLibraryRootFolder rf ON rf.id_local = fo.rootFolder)
SELECT {0}, cat.id, img.id, lower(img.lr_path),
  lower(substr(img.dir, length(rtrim(img.dir, replace(img.dir, '/', ''))) + 1) || '/' || img.name), lower(img.name),
  json_object(
    'catalog_path', {1}, 'catalog_version', cat.catalog_version, 'lr_path', img.lr_path, 'file_name', img.name,
    'rating', img.rating, 'pick', img.pick, 'color_label', nullif(img.colorLabels, ''),
    'keywords', (SELECT json_group_array(k.name) FROM lr.AgLibraryKeywordImage ki JOIN lr.AgLibraryKeyword k ON k.id_local = ki.tag WHERE ki.image = img.id),
    'collections', (SELECT json_group_array(c.name) FROM lr.AgLibraryCollectionImage l JOIN lr.AgLibraryCollection c ON c.id_local = l.collection WHERE l.image = img.id),
    'caption', ip.caption, 'copyright', ip.copyright, 'gps_lat', ex.gpsLatitude, 'gps_lon', ex.gpsLongitude,
    'capture_time', img.captureTime, 'orientation', img.orientation, 'edited', ds.image IS NOT NULL,
    'people', (SELECT json_group_array(k.name) FROM lr.AgLibraryFace fa JOIN lr.AgLibraryKeywordFace kf ON kf.face = fa.id_local JOIN lr.AgLibraryKeyword k ON k.id_local = kf.tag WHERE fa.image = img.id),
    'location', (SELECT value FROM lr.AgInternedIptcLocation WHERE id_local = hi.locationRef),
    'city', (SELECT value FROM lr.AgInternedIptcCity WHERE id_local = hi.cityRef),
    'state_province', (SELECT value FROM lr.AgInternedIptcState WHERE id_local = hi.stateRef),
    'country', (SELECT value FROM lr.AgInternedIptcCountry WHERE id_local = hi.countryRef),
    'camera', (SELECT value FROM lr.AgInternedExifCameraModel WHERE id_local = ex.cameraModelRef),
    'lens', (SELECT value FROM lr.AgInternedExifLens WHERE id_local = ex.lensRef),
    'virtual_copy', img.copyName IS NOT NULL, 'stack_id', st.stack, 'stack_position', st.position,
    'lr_imported_at', (SELECT max(im.importDate) FROM lr.AgLibraryImportImage li JOIN lr.AgLibraryImport im ON im.id_local = li."import" WHERE li.image = img.id),
    'published_to', (SELECT json_group_array(c.name) FROM lr.AgLibraryPublishedCollectionImage l JOIN lr.AgLibraryPublishedCollection c ON c.id_local = l.collection WHERE l.image = img.id),
    'develop_history', (SELECT json_group_array(name) FROM (SELECT name FROM lr.Adobe_libraryImageDevelopHistoryStep WHERE image = img.id ORDER BY dateCreated, id_local)),
    'process_version', ds.processVersion),
  (SELECT am.xmp FROM lr.Adobe_AdditionalMetadata am WHERE am.image = img.id LIMIT 1),
  pk.id
FROM img
JOIN lr_catalogs cat ON cat.plan_id = {0} AND cat.catalog_path = {1}
LEFT JOIN lr.AgLibraryIPTC ip ON ip.image = img.id
LEFT JOIN lr.AgHarvestedExifMetadata ex ON ex.image = img.id
LEFT JOIN lr.AgHarvestedIptcMetadata hi ON hi.image = img.id
LEFT JOIN lr.AgLibraryFolderStackImage st ON st.image = img.id
LEFT JOIN lr.Adobe_imageDevelopSettings ds ON ds.image = img.id
LEFT JOIN plan_keys pk ON pk.k = lower(img.dir || '/' || img.name);
COMMIT;
)sql";

// Shared by day_folder and taken_at, so a photo's folder and its capture date come from the same
// day number. The default 100,000 photos fill 1,667 folders, the last one only partly. A value
// above 10,000 would repeat a file name inside one folder and break the unique index on name and
// folder.
constexpr int kPerFolder = 60;  // photos of one day's folder
constexpr int kKeywords = 1500;
constexpr int kCollections = 300;

// Counts in a made-up calendar of 12 months of 28 days, so 336 days make a year and every date is
// valid in every month. Photo 100 is day 1 and gives 2012/2012-01-02; photo 20220 is day 337 and
// gives 2013/2013-01-02. The result has no slash at its end, so callers add one where they need
// it.
std::string day_folder(std::size_t photo) {
    const std::size_t day = photo / kPerFolder;
    return fmt::format("{}/{}-{:02}-{:02}", 2012 + day / 336, 2012 + day / 336, day / 28 % 12 + 1, day % 28 + 1);
}

// Spreads a day's photos 517 seconds apart from 08:00. Photo 100 is the 41st of its day, so 28800
// + 40 * 517 = 49480 seconds gives 13:44:40. The last of a day falls at 16:28:23, so the time
// never runs past midnight and the date stays that of day_folder.
std::string taken_at(std::size_t photo) {
    const std::size_t day = photo / kPerFolder, second = 8 * 3600 + (photo % kPerFolder) * 517;
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", 2012 + day / 336, day / 28 % 12 + 1, day % 28 + 1,
                       second / 3600, second / 60 % 60, second % 60);
}

// Numbers start again after 10,000 photos, so in a big catalog one name stands in several folders
// and only folder and name together identify a photo. The part before the dot has exactly 8
// characters, which make_catalog relies on when it cuts the name into base and extension.
std::string file_name(std::size_t photo) {
    return fmt::format("IMG_{:04}.{}", photo % 10000, photo % 4 == 0 ? "JPG" : "CR2");
}

// Turns a failed Status into a skipped benchmark whose message names the step. It can't stop the
// caller, so every call site has to return when it gets false. Callers with an error from another
// kind of result wrap it in fail() to pass through here too.
bool ran(benchmark::State& state, Status ok, const char* what) {
    if (ok) return true;
    state.SkipWithError(fmt::format("{}: {}", what, ok.error()).c_str());
    return false;
}

// The catalog of `photos` photos at `file`, made unless a complete one is there.
bool make_catalog(benchmark::State& state, const fs::path& file, std::size_t photos) {
    // Holds the number of photos as text and is written only after the commit. Another number, or
    // none, means the catalog is removed and made anew.
    const fs::path done = file.string() + ".complete";
    if (fs::exists(file) && lrcat_fixtures::slurp(done) == std::to_string(photos)) return true;
    fs::create_directories(file.parent_path());
    // The schema's CREATE TABLE statements have no IF NOT EXISTS, so they would fail on tables
    // left in an old file. Removing a file that isn't there is no error.
    fs::remove(file);
    auto conn = catalog::Connection::open(file);
    if (!conn) return ran(state, fail(conn.error()), "catalog");
    if (!ran(state, conn->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;"), "begin") ||
        !ran(state, conn->exec(kSchema), "schema"))
        return false;
    // The statement's own text serves as the name of the step, so a failure message shows the SQL
    // that failed.
    auto exec = [&](const std::string& sql) { return ran(state, conn->exec(sql), sql.c_str()); };
    // The root's path ends in a slash because the peer's SQL joins root, folder and file name with
    // nothing between them. It isn't the folder the catalog really lies in, so the peer finds a
    // plan file by its folder below the root and its name, not by the full path. Every folder row
    // refers to this root as number 1.
    if (!exec("INSERT INTO Adobe_variablesTable VALUES (1, 'v1', 'Adobe_DBVersion', NULL, '1300025');"
              "INSERT INTO AgLibraryRootFolder VALUES (1, 'r1', 'C:/Users/ada/Pictures/', 'Pictures', NULL);"))
        return false;
    // The EXIF rows pick a camera as p % 5 + 1 and a lens as p % 6 + 1, so these lists must keep 5
    // and 6 entries or those divisors must change with them. The names go into the SQL unescaped
    // and can't hold an apostrophe.
    static const char* const kCameras[] = {"Canon EOS 5D Mark IV", "Canon EOS R5", "iPhone 12 Pro", "X-T4",
                                           "NIKON D850"};
    static const char* const kLenses[] = {"EF24-105mm f/4L IS USM", "RF24-70mm F2.8 L IS USM", "XF23mmF2 R WR",
                                          "AF-S NIKKOR 70-200mm f/2.8E FL ED VR", "EF50mm f/1.8 STM",
                                          "iPhone 12 Pro back triple camera 4.2mm f/1.6"};
    // Rows are numbered from 1, not from 0, to agree with the + 1 in the references of the EXIF
    // rows.
    for (std::size_t i = 0; i < std::size(kCameras); ++i)
        if (!exec(fmt::format("INSERT INTO AgInternedExifCameraModel VALUES ({}, '{}', '{}')", i + 1, kCameras[i],
                              kCameras[i])))
            return false;
    for (std::size_t i = 0; i < std::size(kLenses); ++i)
        if (!exec(fmt::format("INSERT INTO AgInternedExifLens VALUES ({}, '{}', '{}')", i + 1, kLenses[i], kLenses[i])))
            return false;
    // Each of the four tables gets rows 1 to 40 with the same numbering, so one number, p % 40 +
    // 1, can serve as city, country, location and state of an image at once.
    for (const char* t : {"AgInternedIptcCity", "AgInternedIptcCountry", "AgInternedIptcLocation", "AgInternedIptcState"})
        if (!exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 40) "
                              "INSERT INTO {0} SELECT i, '{0} ' || i, '{0} ' || i FROM n",
                              t)))
            return false;
    // The keyword tree: Lightroom's nameless root, 30 top keywords, 10 below each, then 4 more.
    if (!exec("INSERT INTO AgLibraryKeyword(id_local, id_global, name, parent) VALUES (1, 'k1', NULL, NULL)")) return false;
    // Keywords 2 to 31 hang on the root, 32 to 331 on those, ten each, and the rest on the 300 of
    // the second level in turn. So 32 goes under 2, 331 under 31, 332 under 32 and 1500 under 300.
    // A parent's number is always lower than its child's, so the parent is already there.
    for (int k = 2; k <= kKeywords; ++k) {
        const int parent = k <= 31 ? 1 : k <= 331 ? 2 + (k - 32) / 10 : 32 + (k - 332) % 300;
        // Every 97th keyword is a person, which gives 15 of them, from 97 to 1455. The face tags
        // further down compute these same numbers. The type is put in as raw SQL, so the quotes
        // belong to the value and NULL stays a real null.
        if (!exec(fmt::format("INSERT INTO AgLibraryKeyword(id_local, id_global, genealogy, keywordType, lc_name, "
                              "name, parent) VALUES ({0}, 'k{0}', '/{0}', {1}, 'keyword {0}', 'Keyword {0}', {2})",
                              k, k % 97 == 0 ? "'person'" : "NULL", parent)))
            return false;
    }
    for (int c = 1; c <= kCollections; ++c)
        if (!exec(fmt::format("INSERT INTO AgLibraryCollection(id_local, creationId, name) VALUES ({0}, "
                              "'com.adobe.ag.library.collection', 'Collection {0}')",
                              c)))
            return false;
    for (int c = 1; c <= 10; ++c)
        if (!exec(fmt::format("INSERT INTO AgLibraryPublishedCollection(id_local, name) VALUES ({0}, 'Album {0}')", c)))
            return false;
    // The upper bound is included so that a last, partly filled import has its row: 100 photos
    // need import 1, and 300 need imports 1 and 2. The first 10 characters of taken_at are the
    // date of the import's first photo. Where the count divides evenly by 250, the last import has
    // no images.
    for (std::size_t imp = 0; imp <= photos / 250; ++imp)
        if (!exec(fmt::format("INSERT INTO AgLibraryImport VALUES ({}, 250, '{}', NULL)", imp + 1,
                              fmt::format("{}T21:{:02}:07.114", taken_at(imp * 250).substr(0, 10), imp % 60))))
            return false;

    // Maps a folder's path to its row number, so that a folder is inserted once, when its first
    // photo comes, and the later photos reuse the number.
    std::unordered_map<std::string, int64_t> folders;
    auto folder = conn->prepare("INSERT INTO AgLibraryFolder(id_local, id_global, pathFromRoot, rootFolder) VALUES (?1, ?2, ?3, 1)");
    // The name and the extension are bound once and used several times, so the lower-case columns
    // can't drift from the originals. The unique index of the table is on the lower-case name and
    // the folder.
    auto file_row = conn->prepare(
        "INSERT INTO AgLibraryFile(id_local, id_global, baseName, extension, folder, idx_filename, lc_idx_filename, "
        "lc_idx_filenameExtension, originalFilename, importHash, md5, modTime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "lower(?6), lower(?4), ?6, ?7, ?8, 630000000.5)");
    // Parameters 4, 5, 9 and 11 are the ones that vary in kind: label, copy name, rating and
    // master image. All but the label may be null; colorLabels is NOT NULL and takes an empty text
    // instead.
    auto image = conn->prepare(
        "INSERT INTO Adobe_images(id_local, id_global, aspectRatioCache, bitDepth, captureTime, colorChannels, "
        "colorLabels, copyName, fileFormat, fileHeight, fileWidth, orientation, pick, positionInFolder, rating, "
        "rootFile, masterImage, touchTime) VALUES (?1, ?2, 1.5, 16, ?3, 3, ?4, ?5, ?6, 4480, 6720, ?7, ?8, 'z', ?9, "
        "?10, ?11, 630000000)");
    auto exif = conn->prepare(
        "INSERT INTO AgHarvestedExifMetadata(image, aperture, cameraModelRef, dateDay, dateMonth, dateYear, "
        "flashFired, focalLength, gpsLatitude, gpsLongitude, hasGPS, isoSpeedRating, lensRef, shutterSpeed) VALUES "
        "(?1, 6, ?2, 4, 5, 2019, 0, 50, ?3, ?4, ?5, 400, ?6, 7.97)");
    auto iptc = conn->prepare("INSERT INTO AgLibraryIPTC(image, caption, copyright) VALUES (?1, ?2, ?3)");
    auto places = conn->prepare(
        "INSERT INTO AgHarvestedIptcMetadata(image, cityRef, countryRef, locationRef, stateRef) VALUES (?1, ?2, ?2, ?2, ?2)");
    // The digest and the settings number share parameter 2, so each image has one value in both
    // columns.
    auto develop = conn->prepare(
        "INSERT INTO Adobe_imageDevelopSettings(image, croppedHeight, croppedWidth, digest, fileHeight, fileWidth, "
        "grayscale, hasDevelopAdjustments, processVersion, settingsID, text, validatedForVersion, whiteBalance) VALUES "
        "(?1, 4480, 6720, ?2, 4480, 6720, 0, ?3, '11.0', ?2, ?4, 1300025, 'As Shot')");
    auto step = conn->prepare(
        "INSERT INTO Adobe_libraryImageDevelopHistoryStep(id_global, dateCreated, digest, hasDevelopAdjustments, "
        "image, name, relValueString, text, valueString) VALUES (?1, ?2, ?1, 1, ?3, ?4, '+0.35', ?5, '0.35')");
    auto xmp = conn->prepare(
        "INSERT INTO Adobe_AdditionalMetadata(id_global, image, internalXmpDigest, isRawFile, metadataVersion, xmp) "
        "VALUES (?1, ?2, ?1, ?3, 4.0, ?4)");
    auto keyword = conn->prepare("INSERT INTO AgLibraryKeywordImage(image, tag) VALUES (?1, ?2)");
    auto collection = conn->prepare("INSERT INTO AgLibraryCollectionImage(collection, image, positionInCollection) VALUES (?1, ?2, 'z')");
    auto face = conn->prepare("INSERT INTO AgLibraryFace(id_local, id_global, image, tl_x, tl_y) VALUES (?1, ?1, ?2, 0.2, 0.3)");
    auto face_tag = conn->prepare("INSERT INTO AgLibraryKeywordFace(face, tag, userPick) VALUES (?1, ?2, 1)");
    auto published = conn->prepare("INSERT INTO AgLibraryPublishedCollectionImage(collection, image) VALUES (?1, ?2)");
    auto stack = conn->prepare("INSERT INTO AgLibraryFolderStackImage(image, position, stack) VALUES (?1, ?2, ?3)");
    auto imported = conn->prepare("INSERT INTO AgLibraryImportImage(image, import) VALUES (?1, ?2)");
    // All statements are checked here in one place, so the loop below can use them without looking
    // again. The error of the first that failed is the one reported.
    for (auto* st : {&folder, &file_row, &image, &exif, &iptc, &places, &develop, &step, &xmp, &keyword, &collection,
                     &face, &face_tag, &published, &stack, &imported})
        if (!*st) return ran(state, fail(st->error()), "prepare");
    // Runs a statement that has been reset and bound. The callers return false at once when it
    // fails, which leaves the transaction uncommitted and the count file unwritten.
    auto put = [&](catalog::Statement& st) { return ran(state, st.run(), "insert"); };

    // Develop settings as Lightroom writes them: a Lua table of about 2.5 KB.
    std::string settings = "s = { AutoLateralCA = 1, ";
    while (settings.size() < 2500) settings += fmt::format("Setting{} = {}, ", settings.size(), settings.size() % 97);
    // The loop stops at the first length of 2,500 or more, so the text ends slightly above that.
    // Each setting is named by the length reached so far, which keeps the names distinct. All
    // images share this one text, and the history steps take its first 800 characters.
    settings += "}";
    // Image numbers run on their own because a photo can have two images. Photo 0 takes images 1
    // and 2, so photo 1 is file 2 but image 3. The default 100,000 photos give 102,000 images.
    // Tables about an image have to use the image number, never the file number.
    int64_t image_id = 0, face_id = 0;
    for (std::size_t p = 0; p < photos; ++p) {
        const std::string dir = day_folder(p);
        // The number is worked out from the size before the insertion, so the first folder gets 2,
        // the next 3. For a folder already known the offered number is ignored and slot points to
        // the earlier entry. The iterator is used only in this pass, as a later insertion may
        // rehash the map.
        auto [slot, fresh] = folders.try_emplace(dir, static_cast<int64_t>(folders.size()) + 2);
        if (fresh) {
            folder->reset();
            folder->bind(1, slot->second).bind(2, "f" + std::to_string(slot->second)).bind(3, dir + "/");
            if (!put(*folder)) return false;
        }
        const std::string name = file_name(p);
        const int64_t file_id = static_cast<int64_t>(p) + 1;
        file_row->reset();
        // IMG_0001.CR2 is cut into IMG_0001 and CR2; position 8, the dot, belongs to neither.
        file_row->bind(1, file_id).bind(2, fmt::format("F{:08X}", p)).bind(3, name.substr(0, 8)).bind(4, name.substr(9));
        file_row->bind(5, slot->second).bind(6, name).bind(7, fmt::format("{}{}", p, 630000000)).bind(8, fmt::format("{:032x}", p));
        if (!put(*file_row)) return false;
        // A virtual copy of every 50th photo, with its own image row.
        for (int copy = 0; copy < (p % 50 == 0 ? 2 : 1); ++copy) {
            const int64_t id = ++image_id;
            std::string when = taken_at(p);
            // Position 10 is the space after the date, so 2012-01-02 13:44:40 becomes
            // 2012-01-02T13:44:40, and the fraction is added when it is bound. The plan's own
            // capture times keep the form with the space and no fraction.
            when[10] = 'T';
            image->reset();
            image->bind(1, id).bind(2, fmt::format("I{:08X}", id)).bind(3, when + ".25");
            // Only the second image of a photo has a copy name. The peer takes a copy name that
            // isn't null as the mark of a virtual copy, so the first image must get a null and not
            // an empty text.
            image->bind(4, p % 20 == 0 ? "Red" : "").bind(5, copy ? std::optional<std::string>("Copy 1") : std::nullopt);
            image->bind(6, p % 4 == 0 ? "JPG" : "RAW").bind(7, p % 9 == 0 ? "BC" : "AB").bind(8, p % 10 == 0 ? 1 : 0);
            // A third of the photos are rated, from 1 to 5, and the others have a null rating, not
            // 0. Photo 3 gets 4 stars and photo 4 gets none.
            image->bind(9, p % 3 == 0 ? std::optional<int64_t>(static_cast<int64_t>(p % 5 + 1)) : std::nullopt);
            // Both images of a photo point to the same file row. The copy is numbered directly
            // after its original, so id - 1 is its master image.
            image->bind(10, file_id).bind(11, copy ? std::optional<int64_t>(id - 1) : std::nullopt);
            if (!put(*image)) return false;
            exif->reset();
            exif->bind(1, id).bind(2, static_cast<int64_t>(p % 5 + 1));
            // Every third photo has a position, moving in small steps near one point. Both
            // branches bind all three parameters, so an image without a position can't keep the
            // coordinates of the one before.
            if (p % 3 == 0) exif->bind(3, 48.85 + p % 100 * 0.001).bind(4, 2.35 + p % 70 * 0.001).bind(5, 1);
            else exif->bind(3, std::optional<double>()).bind(4, std::optional<double>()).bind(5, 0);
            exif->bind(6, static_cast<int64_t>(p % 6 + 1));
            if (!put(*exif)) return false;
            iptc->reset();
            iptc->bind(1, id)
                .bind(2, p % 10 == 0 ? std::optional<std::string>(fmt::format("Boats in the harbour, frame {}", p))
                                     : std::nullopt)
                .bind(3, p % 2 ? std::optional<std::string>("© Ada Lindqvist") : std::nullopt);
            if (!put(*iptc)) return false;
            places->reset();
            // A fifth of the photos have a place. The others keep a row whose references are null,
            // so a join finds the row but no names behind it.
            places->bind(1, id).bind(2, p % 5 == 0 ? std::optional<int64_t>(static_cast<int64_t>(p % 40 + 1)) : std::nullopt);
            if (!put(*places)) return false;
            develop->reset();
            // The flag for adjustments uses the same test, p % 5 < 2, as the history steps below.
            // The two must stay together, or an image would have a history without being marked as
            // edited. The settings text is stored for every image, edited or not.
            develop->bind(1, id).bind(2, fmt::format("{:032x}", id * 7919)).bind(3, p % 5 < 2 ? 1 : 0).bind(4, settings);
            if (!put(*develop)) return false;
            if (p % 5 < 2)
                for (int s = 0; s < 3; ++s) {
                    step->reset();
                    // Dates grow by 1 within an image and by 10 from image to image, so the three
                    // steps sort in the order they are made. Image 3 has steps at 630000030,
                    // 630000031 and 630000032.
                    step->bind(1, fmt::format("H{:08X}{}", id, s)).bind(2, 630000000.0 + static_cast<double>(id * 10 + s));
                    step->bind(3, id).bind(4, s == 0 ? "Import (11/06/2020 10:20:30)" : s == 1 ? "Exposure" : "Crop Rectangle");
                    step->bind(5, settings.substr(0, 800));
                    if (!put(*step)) return false;
                }
            xmp->reset();
            xmp->bind(1, fmt::format("X{:08X}", id)).bind(2, id).bind(3, p % 4 == 0 ? 0 : 1);
            xmp->bind(4, lrcat_fixtures::lightroom_xmp(id, taken_at(p), p % 10 == 3));
            if (!put(*xmp)) return false;
            // Three photos in five have keywords, from one to eight of them according to p % 8.
            // Photo 10 has three, photo 15 has eight and photo 13 has none.
            if (p % 5 < 3)
                for (std::size_t k = 0; k < 1 + p % 8; ++k) {
                    keyword->reset();
                    // The remainder runs from 0 to 1498 and the 2 added skips the nameless root,
                    // so tags lie between 2 and 1500. Photo 10 gets 312, 1289 and 767. As 1499 is
                    // prime, the up to eight tags of an image are all different.
                    keyword->bind(1, id).bind(2, static_cast<int64_t>(2 + (p * 31 + k * 977) % (kKeywords - 1)));
                    if (!put(*keyword)) return false;
                }
            if (p % 2 == 0)
                for (std::size_t c = 0; c < 1 + p % 3; ++c) {
                    collection->reset();
                    // Neighbouring photos share collections because p / 40 changes only every 40
                    // photos, and the further ones lie 7 apart. Photo 80 goes into 3, 10 and 17.
                    // The remainder keeps the number within 1 to 300.
                    collection->bind(1, static_cast<int64_t>(1 + (p / 40 + c * 7) % kCollections)).bind(2, id);
                    if (!put(*collection)) return false;
                }
            if (p % 10 == 1)
                for (int f = 0; f < 2; ++f) {
                    face->reset();
                    // The number is raised here and used again for the tag below, so these two
                    // binds must stay in this order.
                    face->bind(1, ++face_id).bind(2, id);
                    face_tag->reset();
                    // Gives a multiple of 97 between 97 and 1455, which is always a keyword of the
                    // person type. The two faces of an image are neighbours in that list and so
                    // two different people: photo 11 gets 1164 and 1261.
                    face_tag->bind(1, face_id).bind(2, static_cast<int64_t>(97 * (1 + (p + f) % 15)));
                    if (!put(*face) || !put(*face_tag)) return false;
                }
            if (p % 20 == 7) {
                published->reset();
                published->bind(1, static_cast<int64_t>(p % 10 + 1)).bind(2, id);
                if (!put(*published)) return false;
            }
            if (p % 20 < 3) {
                stack->reset();
                // The first three photos of each twenty form a stack. Photo 41 is at position 2 of
                // stack 3. The position is bound as text and the stack as a number.
                stack->bind(1, id).bind(2, std::to_string(p % 20 + 1)).bind(3, static_cast<int64_t>(p / 20 + 1));
                if (!put(*stack)) return false;
            }
            imported->reset();
            // Uses the same division by 250 as the import rows made above, so the import referred
            // to always exists.
            imported->bind(1, id).bind(2, static_cast<int64_t>(p / 250 + 1));
            if (!put(*imported)) return false;
        }
    }
    // ANALYZE stores statistics about the indexes in the catalog, which SQLite's planner then uses
    // for any later reader of the file, the sqlite3 tool included.
    if (!ran(state, conn->exec("COMMIT; ANALYZE;"), "commit")) return false;
    // This has to stay the last step, as the count is what lets the next run take the catalog as
    // it is. The stream is a temporary, so the file is written and closed by the end of the
    // statement.
    std::ofstream(done) << photos;
    return true;
}

// The peak resident memory since the last reset, in MiB, from the kernel's own record.
double peak_mib() {
    // This reads the kernel's high-water mark, which only rises until reset_peak sets it back. It
    // therefore has to be read right after the work of interest, before anything else takes more
    // memory.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}
// The memory resident at this moment, not its peak. Like peak_mib it returns 0 when the line can't
// be found.
double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}
// Writing 5 to this Linux file sets the peak back to the memory resident now, not to zero. A peak
// read afterwards therefore still includes what the process already held, which is why the report
// prints the resident memory from before as well.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The processor time of the whole process so far (every thread), in seconds.
double process_cpu_s() {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    // Makes seconds of a whole and a microsecond part. User and system time are added, and with
    // several threads at work the sum can grow faster than the wall clock.
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(self.ru_utime) + s(self.ru_stime);
}

// SQL writes a quote inside a text as two quotes, so O'Brien becomes 'O''Brien'. This form is for
// SQL only; the shell needs quoted_path.
std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
    return out + "'";
}

// Inside single quotes a shell has no escape, so each quote closes the text, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'. Spaces and dollar signs need nothing more.
std::string quoted_path(const fs::path& p) {
    std::string out = "'";
    for (char ch : p.string()) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// Runs four measurements on the same photos, in a fixed order. The tool works on a copy of the
// library catalog taken before the step, so it starts from the same plan without any harvest. The
// step follows on the library itself. The catalog is then read with nothing written, and rows with
// the sizes the step stored are written with nothing read. The last part depends on the harvest
// rows of the step.
void BM_LightroomCatalogInPlanScan(benchmark::State& state) {
    const std::size_t photos = bench_common::file_count(100000);
    const fs::path dir = bench_common::bench_dir("lightroom");
    const fs::path source = dir / "card";
    const fs::path lrcat = source / "Lightroom" / "Lightroom Catalog.lrcat";
    const auto making = Clock::now();
    // Making the catalog lies outside the measured loop. With a catalog that can be used again,
    // the time printed below is close to zero.
    if (!make_catalog(state, lrcat, photos)) return;
    std::printf("catalog of %zu photos, %.0f MB, ready in %.1f s\n", photos,
                static_cast<double>(fs::file_size(lrcat)) / 1e6, seconds_since(making));
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // Stays alive until the function returns, so the request for the thread count, the step and
    // the reading alone all fall within its lifetime.
    const bench_grant::AsTheProgramStarts started;

    for (auto _ : state) {
        const fs::path library = dir / "library";
        // A library from an earlier run may still be here when the folder is kept. Its plans and
        // harvest rows would mix with the new ones, so each pass starts from an empty library.
        fs::remove_all(library);
        fs::create_directories(library);
        auto conn = catalog::create_catalog(library);
        if (!conn) return (void)ran(state, fail(conn.error()), "library");
        if (!ran(state, conn->exec("INSERT INTO dup_plans(kind, rule) VALUES ('import','import')"), "plan")) return;
        // Has to be taken directly after the insert, as the next insert on this connection changes
        // it.
        const int64_t plan = conn->last_insert_rowid();
        // The plan's files: every photo the catalog lists, in its day's folder.
        std::unordered_map<std::string, std::string> captures;
        {
            if (!ran(state, conn->exec("BEGIN"), "begin")) return;
            // Runs for every photo, so most calls offer a folder that is already listed. A repeat
            // that clashes with the existing row is dropped without an error.
            auto d = conn->prepare("INSERT OR IGNORE INTO dup_plan_dirs(plan_id, rel_dir) VALUES (?1, ?2)");
            // The folder's number comes from the SELECT, so the folder row has to be inserted
            // first. Without it the SELECT finds nothing, and the statement succeeds without
            // writing a file row.
            auto f = conn->prepare(
                "INSERT INTO dup_plan_files(plan_id, role, dir_id, name, action) SELECT ?1, 'original', id, ?3, "
                "'import_new' FROM dup_plan_dirs WHERE plan_id=?1 AND rel_dir=?2");
            for (std::size_t p = 0; p < photos; ++p) {
                const std::string rel = day_folder(p), name = file_name(p);
                d->reset();
                d->bind(1, plan).bind(2, rel);
                f->reset();
                f->bind(1, plan).bind(2, rel).bind(3, name);
                if (!ran(state, d->run(), "dir") || !ran(state, f->run(), "file")) return;
                // The key is the folder, a slash and the name, and capture_of below has to build
                // it in exactly the same way.
                captures[rel + "/" + name] = taken_at(p);
            }
            if (!ran(state, conn->exec("COMMIT"), "commit")) return;
        }

        // The reference: the sqlite3 tool doing the same work on a copy of this library
        // catalog, its plan's files in it, with the catalog reader's statements as one
        // INSERT … SELECT; its output dropped.
        const fs::path peer_copy = dir / "peer-catalog.db";
        // VACUUM INTO refuses a target file that already has content. The two companion files must
        // go as well, since an old log beside a new database doesn't belong to it.
        for (const char* tail : {"", "-wal", "-shm"}) fs::remove(peer_copy.string() + tail);
        // VACUUM can't run inside a transaction, so it comes after the plan's commit. Going
        // through the open connection also brings in rows that are still only in the log file,
        // which a plain copy of the database file would miss.
        if (!ran(state, conn->exec("VACUUM INTO " + sql_literal(peer_copy.string())), "copy of the catalog")) return;
        const fs::path script = dir / "peer-harvest.sql";
        // The path goes in as an SQL literal already carrying its quotes, so the script uses {1}
        // without any of its own. The temporary stream closes the file before sqlite3 reads it.
        std::ofstream(script) << fmt::format(kPeerHarvest, plan, sql_literal(lrcat.string()));
        // With -bail the tool stops at the first error and ends with a status other than zero,
        // which the check on std::system needs. Its error messages aren't redirected and still
        // reach the terminal.
        const std::string cmd = fmt::format("sqlite3 -batch -bail {} < {} > /dev/null", quoted_path(peer_copy),
                                            quoted_path(script));
        // The figures for children add up over the life of this process, so one reading before and
        // one after are needed and their difference is the tool's share. A child counts only once
        // it has been waited for, which std::system does before it returns.
        rusage children_before{};
        ::getrusage(RUSAGE_CHILDREN, &children_before);
        // This wall time includes starting the shell and the tool, and all of the tool's work up
        // to its exit.
        const auto peer_start = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed (is it installed?)");
            return;
        }
        const double peer = seconds_since(peer_start);
        rusage children{};
        ::getrusage(RUSAGE_CHILDREN, &children);
        // Processor time as well as wall time: on a machine shared with other work the wall
        // times of both sides swing with the load, their processor times much less.
        const double peer_cpu = secs(children.ru_utime) + secs(children.ru_stime) -
                                secs(children_before.ru_utime) - secs(children_before.ru_stime);
        // COUNT of a column leaves out nulls, so the second figure is the number of images that
        // found a plan file. If the row can't be read, both stay 0 and the benchmark goes on.
        int64_t peer_rows = 0, peer_matched = 0;
        {
            // The block closes this connection before the files of the copy are removed below.
            auto copy = catalog::Connection::open_existing(peer_copy);
            if (!copy) return (void)ran(state, fail(copy.error()), "the peer's catalog");
            auto count = copy->prepare("SELECT COUNT(*), COUNT(plan_file_id) FROM lr_harvest");
            if (!count) return (void)ran(state, fail(count.error()), "the peer's rows");
            if (auto row = count->step(); row && *row) {
                peer_rows = count->column_int(0);
                peer_matched = count->column_int(1);
            }
        }
        for (const char* tail : {"", "-wal", "-shm"}) fs::remove(peer_copy.string() + tail);

        importplan::LrScanInputs in{*conn};
        in.plan_id = plan;
        in.source_kind = "folder";
        in.source = source;
        // Nothing here ever sets this flag, so the step isn't asked to stop early.
        in.stop = std::make_shared<std::atomic<bool>>(false);
        in.scratch = dir;
        // The threads the plan scan of this source is granted as the program starts.
        in.workers = static_cast<unsigned>(
            importplan::go_worker_counts(source.string(), library.string(), settings::Settings{}.perf_mode).workers);
        // Looks up by the same key the plan was filled with and returns nothing for a file the
        // plan doesn't hold. It refers to the map and doesn't change it, so the map must outlive
        // the step.
        in.capture_of = [&](const std::string& rel_dir, const std::string& name) -> std::optional<std::string> {
            const auto it = captures.find(rel_dir + "/" + name);
            if (it == captures.end()) return std::nullopt;
            return it->second;
        };
        // Read before the step starts, to be set beside the peak in the report.
        const double before = resident_mib();
        // The largest the library catalog's log file grows while the step runs, looked at
        // every few milliseconds (the disk a harvest needs beside the catalog itself).
        const std::string log_file = catalog::catalog_path(library).string() + "-wal";
        // These two values are all that the watching thread and this one share, so both are
        // atomic. They have to be declared before the thread that refers to them.
        std::atomic<bool> step_done{false};
        std::atomic<std::uintmax_t> log_peak{0};
        // Until the join below this thread must not be left behind: destroying a std::thread that
        // hasn't been joined ends the program. No return may therefore be put between here and the
        // join.
        std::thread log_watch([&] {
            while (!step_done.load()) {
                std::error_code none;
                const auto size = fs::file_size(log_file, none);
                // A log file that doesn't exist yet gives an error and is passed over. This thread
                // is the only writer of the peak, so a load followed by a store is enough. Growth
                // that comes and goes between two looks isn't seen.
                if (!none && size > log_peak.load()) log_peak.store(size);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Set back after the sqlite3 run and the filling of the plan, so that neither counts
        // towards the step's peak.
        reset_peak();
        const double cpu_start = process_cpu_s();
        const auto start = Clock::now();
        const importplan::LrScanSummary summary = importplan::find_catalogs(in);
        // Both clocks are read before the watcher is told to stop, so the wait for its last sleep,
        // up to about 5 ms, isn't counted as time of the step.
        const double ours = seconds_since(start);
        const double cpu = process_cpu_s() - cpu_start;
        step_done.store(true);
        log_watch.join();
        const double log_peak_mib = static_cast<double>(log_peak.load()) / (1024.0 * 1024.0);
        // The disk the library catalog's log file keeps after the step, its connection still open.
        std::error_code no_log;
        // With an error code given, a failed file_size returns the largest possible number instead
        // of throwing, so the code has to be checked before the size is used. No file counts as 0
        // MiB.
        const auto log_bytes = fs::file_size(catalog::catalog_path(library).string() + "-wal", no_log);
        const double log_mib = no_log ? 0.0 : static_cast<double>(log_bytes) / (1024.0 * 1024.0);
        // Taken here because the reading and the writing below would otherwise raise the same
        // mark.
        const double peak = peak_mib();
        // Exactly one catalog lies under the source, so another count, or no images, means the
        // timings would be of different work. The first note of the step, if it left one, becomes
        // the message.
        if (summary.catalogs != 1 || summary.images == 0) {
            state.SkipWithError(summary.notes.empty() ? "nothing was harvested" : summary.notes.front().c_str());
            return;
        }
        // The reading alone, every photo handed over and dropped: what the step costs beyond
        // it is writing the harvest (about 9 KB a photo, its XMP packet most of it).
        double reading = 0, reading_cpu = 0;
        {
            auto conn = lightroom::open_catalog_readonly(lrcat);
            // Inside this block conn is the Lightroom catalog and hides the library's connection.
            // After the block the name means the library again, and the next query depends on
            // that. Opening comes before the clocks start, so it isn't part of the reading time.
            if (!conn) return (void)ran(state, fail(conn.error()), "catalog");
            const double read_cpu_start = process_cpu_s();
            const auto read_start = Clock::now();
            // Uses as many workers as the step did, so that the two times can be compared. The
            // callback returns true for every photo and keeps nothing.
            const auto read = lightroom::read_catalog(
                *conn, lrcat.string(), [](lightroom::LrImage&) { return true; }, {in.workers, true});
            reading = seconds_since(read_start);
            reading_cpu = process_cpu_s() - read_cpu_start;
            benchmark::DoNotOptimize(read.images_listed);
        }
        // What writing the harvest costs by itself: as many rows of the same sizes (the mean
        // XMP packet and facts text the step stored) written by a bare loop into a fresh
        // library's harvest table, committed by time as the step commits them, nothing read,
        // and the log never copied into the catalog while it runs (so nothing waits for the
        // disk): a floor under what any way of writing these rows through SQLite costs.
        double writing = 0, writing_cpu = 0;
        {
            auto sizes = conn->prepare(
                "SELECT COUNT(*), CAST(AVG(LENGTH(xmp)) AS INTEGER), CAST(AVG(LENGTH(facts_json)) AS INTEGER) FROM "
                "lr_harvest WHERE plan_id=?1");
            if (!sizes) return (void)ran(state, fail(sizes.error()), "sizes");
            sizes->bind(1, plan);
            if (auto row = sizes->step(); !row || !*row) return (void)ran(state, fail("no rows"), "sizes");
            const int64_t rows = sizes->column_int(0);
            const std::string xmp(static_cast<std::size_t>(sizes->column_int(1)), 'x');
            // The wrapper around the filler is 8 characters, 6 before it and 2 after, so a mean of
            // 1500 needs 1492 of filler. The lower limit of 0 keeps a mean below 8 from turning
            // into a huge unsigned size.
            const std::size_t facts_bytes = static_cast<std::size_t>(std::max<int64_t>(sizes->column_int(2) - 8, 0));
            const std::string facts = "{\"f\":\"" + std::string(facts_bytes, 'f') + "\"}";
            const fs::path bare_root = dir / "bare";
            fs::remove_all(bare_root);
            fs::create_directories(bare_root);
            auto bare = catalog::create_catalog(bare_root);
            if (!bare) return (void)ran(state, fail(bare.error()), "bare library");
            // Setting the automatic checkpoint to 0 keeps SQLite from copying the log into the
            // database while the loop runs. The library is new, so the plan and the catalog row
            // get number 1, which the insert below has written into it.
            if (!ran(state,
                     bare->exec("PRAGMA wal_autocheckpoint=0; INSERT INTO dup_plans(kind, rule) VALUES "
                                "('import','import'); INSERT INTO lr_catalogs(plan_id, catalog_path) VALUES (1, 'bare')"),
                     "bare plan"))
                return;
            auto ins = bare->prepare(
                "INSERT OR REPLACE INTO lr_harvest(plan_id, catalog_id, lr_image_id, path_key, tail_key, name_key, "
                "facts_json, xmp, plan_file_id) VALUES (1, 1, ?1, ?2, ?3, ?4, ?5, ?6, ?1)");
            if (!ins) return (void)ran(state, fail(ins.error()), "bare insert");
            const double write_cpu_start = process_cpu_s();
            const auto write_start = Clock::now();
            importplan::CommitBatch batch(*bare, std::numeric_limits<std::size_t>::max());
            for (int64_t r = 0; r < rows; ++r) {
                const std::size_t p = static_cast<std::size_t>(r);
                // The names come from the same functions as the real photos, so the keys have
                // about the length of the step's. Cutting 5 characters takes the year and its
                // slash off the folder: 2012/2012-01-02 becomes 2012-01-02, the last folder as in
                // the peer's tail key.
                const std::string name = file_name(p), folder = day_folder(p);
                // The batch is begun before each row and ticked after it, and finish follows the
                // last row. The time is taken after finish, so the last commit is part of it.
                batch.begin();
                ins->reset();
                ins->bind(1, r + 1).bind(2, "c:/users/ada/pictures/" + folder + "/" + name);
                ins->bind(3, folder.substr(5) + "/" + name).bind(4, name).bind(5, facts).bind(6, xmp);
                if (!ran(state, ins->run(), "bare row") || !ran(state, batch.tick(), "bare commit")) return;
            }
            if (!ran(state, batch.finish(), "bare commit")) return;
            writing = seconds_since(write_start);
            writing_cpu = process_cpu_s() - write_cpu_start;
        }
        // Each ratio has the tool's wall time on top, so 12 s against 8 s gives 1.5 and larger is
        // better for the code under test. The read and write ratios compare only a part of the
        // work with the whole of the tool's, so they show how far each part alone limits the step.
        state.counters["ratio"] = peer / ours;
        state.counters["read_ratio"] = peer / reading;
        state.counters["write_ratio"] = peer / writing;
        state.counters["log_mib"] = log_mib;
        state.counters["log_peak_mib"] = log_peak_mib;
        state.counters["peak_mib"] = peak;
        state.counters["images_per_s"] = static_cast<double>(summary.images) / ours;
        // Processor time covers every thread, so this ratio shows the total work done and not the
        // gain from running it side by side.
        state.counters["cpu_ratio"] = peer_cpu / cpu;
        std::printf(
            "Lightroom step of a plan scan (%u threads, %s): %lld images harvested, %lld matched in %.2f s, peak memory "
            "%.0f MiB (%.0f MiB resident before)\n"
            "  sqlite3 reading the same rows and writing the same columns into a copy of the catalog: %.2f s, "
            "processor %.2f s (its peak memory %.0f MiB; %lld rows, %lld matched)\n"
            "  ratio (sqlite3 time / ours): %.2f; processor time of the step %.2f s, ratio %.2f; its log file at "
            "most %.0f MiB during the step, left at %.0f MiB\n"
            "  the reading alone, nothing written: %.2f s, ratio %.2f; processor %.2f s, ratio %.2f\n"
            "  rows of the same sizes written alone by a bare loop, nothing read, the log not copied: %.2f s, "
            "ratio %.2f; processor %.2f s, ratio %.2f\n",
            in.workers, bench_grant::AsTheProgramStarts::label().c_str(), static_cast<long long>(summary.images), static_cast<long long>(summary.matched), ours, peak,
            before, peer, peer_cpu, static_cast<double>(children.ru_maxrss) / 1024.0,
            static_cast<long long>(peer_rows), static_cast<long long>(peer_matched), peer / ours, cpu,
            peer_cpu / cpu, log_peak_mib, log_mib, reading, peer / reading, reading_cpu, peer_cpu / reading_cpu,
            writing, peer / writing, writing_cpu, peer_cpu / writing_cpu);
    }
    // With a folder chosen by the user everything stays, and the next run can take the catalog as
    // it is. The returns above on an error don't come past here and leave the folder behind.
    if (!std::getenv("ORRERIUM_BENCH_DIR")) fs::remove_all(dir);
}
// One pass is enough because each one builds its own library and runs all the measurements. The
// time the framework reports for that pass includes the filling of the plan and the sqlite3 run,
// so the counters and the printed text are the figures to compare.
BENCHMARK(BM_LightroomCatalogInPlanScan)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
