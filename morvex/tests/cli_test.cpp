// morvex's command line end to end: every input type into every output type at awkward
// sizes, every refusal, and literal paths.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "codec_table.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace morvex_test;

namespace {

// Pictures made once for the whole suite: one source saved in each readable type.
class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string src = (*dir_ / "src.png").string();
    magick({"-seed", "7", "-size", "64x48", "plasma:fractal", src});
    for (const char* ext : {"jpg", "bmp", "tiff", "gif", "xpm", "webp"})
      magick({src, (*dir_ / (std::string("src.") + ext)).string()});
    magick({src, "-resize", "32x32!", (*dir_ / "src.ico").string()});
    // The newer types, made by their own tools.
    const std::string heic = (*dir_ / "src.heic").string(), avif = (*dir_ / "src.avif").string();
    ASSERT_EQ(run({"heif-enc", "-q", "80", src, "-o", heic}).status, 0);
    // (Debian 12's heif-enc -A trips an assertion in aom on small pictures; vips does not.)
    ASSERT_EQ(run({"vips", "heifsave", src, avif, "--compression", "av1"}).status, 0);
    ASSERT_EQ(run({"cjxl", src, (*dir_ / "src.jxl").string()}).status, 0);
    const std::string svg =
        "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" "
        "height=\"48\" viewBox=\"0 0 64 48\"><rect width=\"64\" height=\"48\" fill=\"#36c\"/>"
        "<circle cx=\"32\" cy=\"24\" r=\"20\" fill=\"#fc3\"/></svg>\n";
    write_bytes(*dir_ / "src.svg", svg);
    write_bytes(*dir_ / "plain.svg", svg);
    ASSERT_EQ(run({"gzip", "-9", (*dir_ / "plain.svg").string()}).status, 0);
    fs::rename(*dir_ / "plain.svg.gz", *dir_ / "src.svgz");
    magick({"-seed", "3", "-size", "16x16", "plasma:fractal", (*dir_ / "small.png").string()});
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path fixture(const std::string& name) { return *dir_ / name; }

  TempDir out_;

 private:
  static TempDir* dir_;
};
TempDir* Fixtures::dir_ = nullptr;

struct Conversion {
  std::string in, out_ext;
  int w, h;
  std::string magick_name;  // what identify calls the written type
};

void check_conversion(const fs::path& in, const fs::path& out, const Conversion& c) {
  SCOPED_TRACE(c.in + " -> " + c.out_ext + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
  const std::string before = read_bytes(in);
  const Result r =
      run_morvex({"-i", in.string(), "-o", out.string(), std::to_string(c.w), std::to_string(c.h)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string size = " " + std::to_string(c.w) + " " + std::to_string(c.h) + "\n";
  if (c.magick_name == "JXL") {  // ImageMagick 6 reads no JPEG XL: libjxl's own decoder does
    const std::string back = out.string() + ".png";
    ASSERT_EQ(run({"djxl", out.string(), back}).status, 0);
    EXPECT_EQ(identify("%m %w %h\n", back), "PNG" + size);
  } else {
    EXPECT_EQ(identify("%m %w %h\n", out.string()), c.magick_name + size);
  }
  if (c.out_ext == "avif") {  // ImageMagick calls every HEIF "HEIC": the brand tells AV1
    EXPECT_EQ(read_bytes(out).substr(8, 4), "avif");
  }
  EXPECT_EQ(read_bytes(in), before) << "IN was changed";
}

TEST_F(Fixtures, EveryOutputTypeAtEverySize) {
  const std::vector<std::pair<std::string, std::string>> types = {
      {"png", "PNG"},   {"jpg", "JPEG"},  {"JPEG", "JPEG"}, {"bmp", "BMP3"},  {"ico", "ICO"},
      {"tif", "TIFF"},  {"Tiff", "TIFF"}, {"gif", "GIF"},   {"webp", "WEBP"}, {"xpm", "XPM"},
      {"heic", "HEIC"}, {"avif", "HEIC"}, {"jxl", "JXL"}};
  const std::vector<std::pair<int, int>> sizes = {{1, 1}, {7, 3}, {257, 33}, {1920, 1080}};
  for (const auto& [ext, name] : types)
    for (const auto& [w, h] : sizes) {
      if (ext == "ico" && w > 256) continue;  // refused; see the refusal table
      // Upscaling from 16 x 16 to 1920 x 1080; the rest from the 64 x 48 source.
      const std::string in = w == 1920 ? "small.png" : "src.png";
      check_conversion(fixture(in), out_ / ("out." + ext), {in, ext, w, h, name});
    }
}

TEST_F(Fixtures, EveryInputType) {
  for (const char* in :
       {"src.png", "src.jpg", "src.bmp", "src.tiff", "src.gif", "src.xpm", "src.webp", "src.ico",
        "src.heic", "src.avif", "src.jxl", "src.svg", "src.svgz"}) {
    check_conversion(fixture(in), out_ / "out.png", {in, "png", 7, 3, "PNG"});
    check_conversion(fixture(in), out_ / "out.jpg", {in, "jpg", 257, 33, "JPEG"});
  }
}

TEST_F(Fixtures, QualityChangesTheFile) {
  // A higher JPEG quality keeps more; a higher zlib level packs tighter.
  // 320 x 240: above the size up to which a JPEG keeps full chroma at every quality.
  auto size_at = [&](const std::string& ext, const std::string& q, const std::string& w = "320",
                     const std::string& h = "240") {
    const fs::path out = out_ / ("q" + q + "-" + w + "." + ext);
    EXPECT_EQ(run_morvex({"-i", fixture("src.png").string(), "-o", out.string(), w, h, q}).status,
              0);
    return fs::file_size(out);
  };
  EXPECT_LT(size_at("jpg", "20"), size_at("jpg", "95"));
  EXPECT_GT(size_at("png", "0"), size_at("png", "9"));
  EXPECT_GT(size_at("tiff", "1"), size_at("tiff", "9") / 2);  // both compress; 9 no worse
  EXPECT_EQ(identify("%[jpeg:sampling-factor]", (out_ / "q95-320.jpg").string()), "1x1,1x1,1x1");
  EXPECT_EQ(identify("%[jpeg:sampling-factor]", (out_ / "q20-320.jpg").string()), "2x2,1x1,1x1");
  // A thumbnail (256 x 256 pixels or fewer) keeps full chroma even at a low quality.
  size_at("jpg", "20", "256", "256");
  EXPECT_EQ(identify("%[jpeg:sampling-factor]", (out_ / "q20-256.jpg").string()), "1x1,1x1,1x1");
  size_at("jpg", "20", "257", "256");
  EXPECT_EQ(identify("%[jpeg:sampling-factor]", (out_ / "q20-257.jpg").string()), "2x2,1x1,1x1");
  EXPECT_EQ(identify("%[tiff:photometric] %C", (out_ / "q9-320.tiff").string()), "RGB Zip");
}

// Each refusal exits with its status, says one line on stderr, and leaves no OUT.
struct Refusal {
  std::string what;
  std::vector<std::string> args;  // "IN" and "OUT" stand for the test's files
  int status;
  std::string says;
};

TEST_F(Fixtures, Refusals) {
  const fs::path in = out_ / "in.png";
  fs::copy_file(fixture("src.png"), in);
  write_bytes(out_ / "random.png", std::string("\x13\x37 not a picture at all, just bytes"));
  write_bytes(out_ / "empty.png", "");
  const std::string jpeg = read_bytes(fixture("src.jpg"));
  write_bytes(out_ / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  fs::create_symlink(in, out_ / "link.png");
  const std::string missing_dir = (out_ / "no-such-folder" / "x.png").string();

  const std::vector<Refusal> table = {
      {"truncated JPEG",
       {"-i", (out_ / "cut.jpg").string(), "-o", "OUT.png", "10", "10"},
       1,
       "cut.jpg: cannot read: broken JPEG"},
      {"random bytes",
       {"-i", (out_ / "random.png").string(), "-o", "OUT.png", "10", "10"},
       1,
       "not a picture"},
      {"missing IN",
       {"-i", (out_ / "none.png").string(), "-o", "OUT.png", "10", "10"},
       1,
       "No such file"},
      {"IN is a folder", {"-i", out_.path().string(), "-o", "OUT.png", "10", "10"}, 1, "folder"},
      {"type read, not written",
       {"-i", "IN", "-o", "OUT.svg", "10", "10"},
       2,
       "cannot write this type"},
      {"null type", {"-i", "IN", "-o", "OUT.null", "10", "10"}, 2, "cannot write this type"},
      {"no extension", {"-i", "IN", "-o", "OUT", "10", "10"}, 2, "cannot write this type"},
      {"icon too wide", {"-i", "IN", "-o", "OUT.ico", "257", "16"}, 2, "at most 256x256"},
      {"icon too tall", {"-i", "IN", "-o", "OUT.ico", "16", "300"}, 2, "at most 256x256"},
      {"OUT is IN", {"-i", "IN", "-o", in.string(), "10", "10"}, 2, "same file as IN"},
      {"OUT links to IN",
       {"-i", "IN", "-o", (out_ / "link.png").string(), "10", "10"},
       2,
       "same file as IN"},
      {"folder missing", {"-i", "IN", "-o", missing_dir, "10", "10"}, 1, "cannot write"},
      {"W empty", {"-i", "IN", "-o", "OUT.png", "", "10"}, 2, "W is empty"},
      {"W zero", {"-i", "IN", "-o", "OUT.png", "0", "10"}, 2, "W must be between 1 and 65535"},
      // A size of 0 from a caller that could not measure IN: IN's own fault comes first.
      {"H zero for an empty IN",
       {"-i", (out_ / "empty.png").string(), "-o", "OUT.png", "10", "0"},
       1,
       "empty.png: cannot read: the file is empty"},
      {"W zero for random bytes",
       {"-i", (out_ / "random.png").string(), "-o", "OUT.jpg", "0", "0"},
       1,
       "random.png: cannot read: not a picture"},
      {"W negative", {"-i", "IN", "-o", "OUT.png", "-5", "10"}, 2, "W must be between"},
      {"W not a number", {"-i", "IN", "-o", "OUT.png", "ten", "10"}, 2, "whole number"},
      {"W fraction", {"-i", "IN", "-o", "OUT.png", "10.5", "10"}, 2, "whole number"},
      {"H too big", {"-i", "IN", "-o", "OUT.png", "10", "65536"}, 2, "H must be between"},
      {"H huge", {"-i", "IN", "-o", "OUT.png", "10", "99999999999999999999"}, 2, "H must be"},
      {"area too big", {"-i", "IN", "-o", "OUT.png", "65535", "65535"}, 2, "16384x16384"},
      {"H missing", {"-i", "IN", "-o", "OUT.png", "10"}, 2, "H is missing"},
      {"W and H missing", {"-i", "IN", "-o", "OUT.png"}, 2, "W and H are missing"},
      {"jpg wider than JPEG holds",
       {"-i", "IN", "-o", "OUT.jpg", "65535", "1"},
       2,
       "OUT.jpg: a jpg picture holds at most 65500 pixels a side, not 65535x1"},
      {"jpg taller than JPEG holds", {"-i", "IN", "-o", "OUT.jpeg", "1", "65501"}, 2, "65500"},
      {"-i followed by -o", {"-i", "-o", "OUT.jpg", "10", "10"}, 2, "-i needs a file name"},
      {"-o followed by -i", {"-o", "-i", "IN", "10", "10"}, 2, "-o needs a file name"},
      {"--size without name", {"--size"}, 2, "--size needs a file name"},
      {"--size with an empty name", {"--size", in.string(), ""}, 2, "IN is an empty name"},
      {"--size of nothing", {"--size", (out_ / "none.png").string()}, 1, "none.png: cannot read"},
      {"--size of random bytes",
       {"--size", (out_ / "random.png").string()},
       1,
       "random.png: cannot read: not a picture"},
      {"jpg Q 0", {"-i", "IN", "-o", "OUT.jpg", "10", "10", "0"}, 2, "between 1 and 100"},
      {"jpg Q 101", {"-i", "IN", "-o", "OUT.jpg", "10", "10", "101"}, 2, "between 1 and 100"},
      {"png Q 10", {"-i", "IN", "-o", "OUT.png", "10", "10", "10"}, 2, "between 0 and 9"},
      {"tiff Q 0", {"-i", "IN", "-o", "OUT.tif", "10", "10", "0"}, 2, "between 1 and 9"},
      {"Q not a number", {"-i", "IN", "-o", "OUT.png", "10", "10", "high"}, 2, "whole number"},
      {"extra argument", {"-i", "IN", "-o", "OUT.png", "10", "10", "5", "6"}, 2, "too many"},
      {"no -i", {"-o", "OUT.png", "10", "10"}, 2, "-i IN is missing"},
      {"-o without name", {"-i", "IN", "10", "10", "-o"}, 2, "-o needs a file name"},
      {"unknown option", {"-i", "IN", "-o", "OUT.png", "-x", "10", "10"}, 2, "unknown option -x"},
  };
  for (const Refusal& row : table) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> args;
    std::string out;
    for (const std::string& a : row.args) {
      if (a == "IN")
        args.push_back(in.string());
      else if (a.rfind("OUT", 0) == 0)
        args.push_back(out = (out_ / a).string());
      else
        args.push_back(a);
    }
    const std::string before = read_bytes(in);
    const Result r = run_morvex(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("morvex: ", 0), 0u) << r.err;
    if (!out.empty()) {
      EXPECT_FALSE(fs::exists(out)) << out;
    }
    EXPECT_EQ(read_bytes(in), before);
    EXPECT_TRUE(leftovers(out_.path()).empty());
  }
  EXPECT_FALSE(fs::exists(missing_dir));
}

TEST_F(Fixtures, ReadOnlyFolderRefused) {
  // As root every folder is writable, so a read-only mount stands in.
  const fs::path ro = out_ / "ro";
  fs::create_directory(ro);
  if (mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  const Result r =
      run_morvex({"-i", fixture("src.png").string(), "-o", (ro / "x.png").string(), "10", "10"});
  umount(ro.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("x.png: cannot write: cannot create a file in"), std::string::npos) << r.err;
}

TEST_F(Fixtures, PathsAreLiteral) {
  // Names that other tools would read as options, frame numbers, formats or patterns.
  for (const std::string name : {"-dash.png", "frame%d.png", "pic[0].jpg", "png:x.png",
                                 "Bild ä 東京.png", "sp ace's \"q\".tif"}) {
    SCOPED_TRACE(name);
    const fs::path in = out_ / ("in-" + name);
    fs::copy_file(fixture("src.png"), in, fs::copy_options::overwrite_existing);
    const fs::path out = out_ / name;
    // Relative names starting with "-" must work too: run from the test folder.
    const Result r = run({"sh", "-c", "cd \"$1\" && exec \"$2\" -i \"$3\" -o \"$4\" 5 4", "sh",
                          out_.path().string(), MORVEX_BIN, in.filename().string(), name});
    ASSERT_EQ(r.status, 0) << r.err;
    // ImageMagick would read the name as syntax too: check a copy with a plain name.
    const fs::path plain = out_ / ("plain" + out.extension().string());
    fs::copy_file(out, plain, fs::copy_options::overwrite_existing);
    EXPECT_EQ(identify("%w %h", plain.string()), "5 4");
  }
  // Nothing was made from a pattern.
  EXPECT_FALSE(fs::exists(out_ / "frame0.png"));
  EXPECT_FALSE(fs::exists(out_ / "x.png"));
}

TEST_F(Fixtures, SizeOfEveryInputType) {
  for (const char* in :
       {"src.png", "src.jpg", "src.bmp", "src.tiff", "src.gif", "src.xpm", "src.webp", "src.ico",
        "src.heic", "src.avif", "src.jxl", "src.svg", "src.svgz"}) {
    SCOPED_TRACE(in);
    const Result r = run_morvex({"--size", fixture(in).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(in) == "src.ico" ? "32 32\n" : "64 48\n");
    EXPECT_EQ(r.err, "");
  }
}

// One process measures a list: a line per name in order, a failure told in a line
// that is no size, and a named pipe refused at once (a blocking open would wait
// for a writer for ever; the outer timeout would end it with status 124).
TEST_F(Fixtures, SizeOfAListOneLineEach) {
  const fs::path pipe = out_ / "pipe.png";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  write_bytes(out_ / "text.png", "not a picture\n");
  const Result r = run({"timeout", "60", MORVEX_BIN, "--size", fixture("src.png").string(),
                        (out_ / "none.png").string(), pipe.string(), (out_ / "text.png").string(),
                        fixture("src.ico").string(), out_.path().string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(
      r.out,
      "64 48\n"
      "error: cannot read: No such file or directory\n"
      "error: cannot read: not a regular file\n"
      "error: cannot read: not a picture morvex reads (jpeg, png, gif, tiff, webp, heic, avif, "
      "jpeg xl, bmp, ico, xpm, svg)\n"
      "32 32\n"
      "error: cannot read: it is a folder\n");
  EXPECT_NE(r.err.find("morvex: " + pipe.string() + ": cannot read: not a regular file\n"),
            std::string::npos)
      << r.err;
  // Every name measured: status 0.
  const Result both =
      run_morvex({"--size", fixture("src.ico").string(), fixture("src.png").string()});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(both.out, "32 32\n64 48\n");
  EXPECT_EQ(both.err, "");
}

TEST(MorvexCommandLine, HelpAndVersion) {
  const Result help = run_morvex({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* mention :
       {"-i IN -o OUT W H [Q]", "JPEG quality 1-100", "zlib compression",
        "deflate compression level 1-9", "Exit status", "0  done", "2  bad arguments", "256 x 256",
        "16384 x 16384", "EXIF (from jpeg, png, webp, heic, avif or jxl) is carried"})
    EXPECT_NE(help.out.find(mention), std::string::npos) << mention;
  const Result version = run_morvex({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("morvex ", 0), 0u);
  // Started bare, it says how it is used, and fails: nothing was done.
  const Result bare = run_morvex({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err.rfind("Usage: morvex -i IN -o OUT W H [Q]\n       morvex --size IN...\n", 0),
            0u)
      << bare.err;
  // A file called --help after -i is a file, not a request for help.
  EXPECT_EQ(run_morvex({"-i", "--help", "-o", "x.png", "1", "1"}).status, 1);
}

// The type names in `doc` from the end of `from` to the start of `to`, each a word of a
// list ("png, jpg or jpeg"); a roff escape such as "\\&" before ".png" is passed over.
std::set<std::string> listed(const std::string& doc, const std::string& from, const std::string& to,
                             const std::string& file) {
  const size_t start = doc.find(from);
  const size_t end = start == std::string::npos ? start : doc.find(to, start + from.size());
  if (end == std::string::npos) {
    ADD_FAILURE() << file << " has no list from \"" << from << "\" to \"" << to << "\"";
    return {};
  }
  const std::string part = doc.substr(start + from.size(), end - start - from.size());
  std::set<std::string> names;
  static const std::regex word("\\.?([a-z0-9]+)");
  for (std::sregex_iterator it(part.begin(), part.end(), word), last; it != last; ++it)
    if ((*it)[1] != "or" && (*it)[1] != "and") names.insert((*it)[1]);
  return names;
}

// The codec table is the one list of types: --help and the refusal are built from it, and
// the README and the manual pages must name exactly its types where they list them.
TEST(MorvexCommandLine, DocumentsNameExactlyTheTypesOfTheCodecTable) {
  std::set<std::string> read, written;
  for (const morvex::Codec& c : morvex::codecs()) {
    std::istringstream names(c.extensions);
    for (std::string name; names >> name;) {
      read.insert(name);
      if (c.write) written.insert(name);
    }
  }
  ASSERT_TRUE(written.count("png") && written.count("jxl") && !written.count("svg"));
  const std::string top = std::string(MORVEX_SOURCE_DIR) + "/../";
  struct Case {
    const char* file;
    const char *from, *to;
    const std::set<std::string>& names;
    bool table = false;  // a roff table: only the first column of each row counts
  } cases[] = {
      {"README.md", "`morvex` reads ", ", recognised", read},
      {"README.md", "It writes ", ", by the", written},
      {"man/morvex.1", "The picture to read: ", ", recognised", read},
      {"man/morvex.1", "Extension;\\fIquality\\fP\n_\n", "\n.TE", written, true},
      {"man/torbelk.1", "writes\n", "; a picture", written},
  };
  for (const Case& c : cases) {
    const std::string doc = read_bytes(top + c.file);
    std::set<std::string> names;
    if (c.table) {
      std::istringstream rows(doc.substr(doc.find(c.from) + std::strlen(c.from)));
      for (std::string row; std::getline(rows, row) && row != ".TE";)
        names.merge(listed(row, "", ";", c.file));
    } else {
      names = listed(doc, c.from, c.to, c.file);
    }
    EXPECT_EQ(names, c.names) << c.file << ", from \"" << c.from << "\"";
  }
  // The refusal and --help list them from the table too.
  const Result refused = run_morvex({"-i", "IN", "-o", "OUT.svg", "1", "1"});
  for (const std::string& name : written)
    EXPECT_NE(refused.err.find("." + name), std::string::npos) << name << ": " << refused.err;
  const std::string help = run_morvex({"--help"}).out;
  for (const std::string& name : read) EXPECT_NE(help.find(name), std::string::npos) << name;
}

}  // namespace
