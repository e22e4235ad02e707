/*
 * Turns the argument list into a Command for the caller to carry out, or refuses it through
 * fail_usage with a message that names the bad argument. parse_command first looks for a request
 * that stands alone (--size, --help, --version), then gathers the paths and numbers, and only then
 * judges them. OUT's type is settled before W, H and Q, because their limits and the default
 * quality depend on it. Those limits and the help's list of types both come from the codec table,
 * so the two agree.
 */
#include "cli.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "budget.h"

namespace morvex {

namespace {

// A whole decimal number and nothing else; `name` is for the message.
long long parse_number(const std::string& text, const char* name) {
  if (text.empty()) fail_usage(std::string(name) + " is empty");
  long long v = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no spaces and takes no plus sign, so " 5" and "+5" are refused. For a number
  // too large it still moves p past the digits, so p == end holds for "99999999999999999999" but
  // not for "12x".
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (p != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
    fail_usage(std::string(name) + " must be a whole number, not \"" + text + "\"");
  // from_chars leaves v alone when the number does not fit, and the 0 from above would mislead.
  // The value set instead fails a side's range check, so the user reads that the number is out of
  // range, not that it is no number.
  if (ec == std::errc::result_out_of_range) v = text[0] == '-' ? -1 : INT64_MAX;
  return v;
}

uint32_t parse_side(const std::string& text, const char* name) {
  const long long v = parse_number(text, name);
  if (v < 1 || v > kMaxSide)
    fail_usage(std::string(name) + " must be between 1 and " + std::to_string(kMaxSide) + ", not " +
               text);
  return static_cast<uint32_t>(v);
}

constexpr const char* kUsageLine =
    "Usage: morvex -i IN -o OUT W H [Q]\n       morvex --size IN...\n";

bool looks_like_number(const std::string& s) {
  // Lets "-5" through as a number, so that it is refused for its range and not as an unknown
  // option. "-5x" passes too and is then refused by parse_number.
  return s.size() >= 2 && s[0] == '-' && s[1] >= '0' && s[1] <= '9';
}

Command only(Command::Kind kind) {
  Command c;
  c.kind = kind;
  return c;
}

// The types --help lists, from the codec table: what is read, and per written type
// what Q means and what else its writer does.
std::string reads_and_writes() {
  // The 7 characters here and the space before the first word put it in column 8, where the
  // wrapped lines start as well.
  std::string text = "Reads: ";
  size_t column = text.size();
  // The comma joins the list to the words "recognised by their content" that follow it.
  const std::string read = read_extensions() + ",";
  for (size_t at = 0; at < read.size();) {
    const size_t end = std::min(read.find(' ', at), read.size());
    // Keeps lines within 79 columns: at column 75 a word of 4 would need 75 + 1 + 4 = 80, so it
    // moves to the next line.
    const bool wrap = column + 1 + (end - at) > 79;
    text += wrap ? "\n        " : " ";
    column = wrap ? 8 : column + 1;
    text += read.substr(at, end - at);
    column += end - at;
    at = end + 1;
  }
  text +=
      "\n        recognised by their content, not their name. An SVG is drawn at\n"
      "        W x H. An animated GIF or WebP gives its first frame, except to\n"
      "        the types that keep every frame. An animated PNG gives the first\n"
      "        frame its animation shows.\n"
      "Writes: by OUT's extension, in any case:\n";
  for (const Codec& c : codecs()) {
    if (!c.write) continue;
    std::string names;
    for (const char* p = c.extensions; *p; ++p) {
      // Puts a dot before each extension in the space-separated list: "jpg jpeg" becomes ".jpg
      // .jpeg". The first test keeps p[-1] from reading before the list.
      if (p == c.extensions || p[-1] == ' ') names += '.';
      names += *p;
    }
    std::string lines;
    // A type whose Q means nothing takes 0 to 100 and defaults to 0.
    if (c.quality.fallback || c.quality.lowest)
      lines += "Q = " + std::string(c.quality.meaning) + " " + std::to_string(c.quality.lowest) +
               "-" + std::to_string(c.quality.highest) + " (default " +
               std::to_string(c.quality.fallback) + ").\n";
    else
      lines += "Q is accepted (" + std::to_string(c.quality.lowest) + "-" +
               std::to_string(c.quality.highest) + "), unused.\n";
    if (*c.notes) lines += std::string(c.notes) + "\n";
    if (!c.keeps_alpha) lines += "Alpha is laid onto white.\n";
    if (c.max_side != kMaxSide)
      lines += "At most " + std::to_string(c.max_side) + " pixels a side.\n";
    // The names are padded to 12, which with the 2 spaces before them makes the 14 columns later
    // lines are indented by. Names of 12 characters or more get a single space and push their
    // first line to the right.
    std::string indent = "  " + names + std::string(names.size() < 12 ? 12 - names.size() : 1, ' ');
    for (size_t at = 0; at < lines.size();) {
      // Each piece added to lines ends in a newline, so one is always found here. A new piece has
      // to keep to that, or nl would be npos. Notes of several lines are indented line by line in
      // the same way.
      const size_t nl = lines.find('\n', at);
      text += indent + lines.substr(at, nl - at + 1);
      indent = std::string(14, ' ');
      at = nl + 1;
    }
  }
  return text;
}

}  // namespace

std::string unmeasured_line(const std::string& reason) {
  std::string line = "error: " + reason;
  // --size promises one line per IN, and a reason can hold line breaks, for instance from a file
  // name. Each becomes a space, so a script can still match lines to names.
  for (char& ch : line)
    if (ch == '\n' || ch == '\r') ch = ' ';
  return line;
}

uint32_t max_side(FileType type) {
  return codec_for(type).max_side;
}

std::string usage_text() {
  return kUsageLine;
}

Command parse_command(const std::vector<std::string>& args) {
  Command c;
  if (args.empty()) return only(Command::kUsage);
  // morvex --size IN...: each picture's size as it is shown. Every argument is a
  // name, even one that starts with "-".
  if (args[0] == "--size") {
    if (args.size() < 2) fail_usage("--size needs a file name after it");
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i].empty()) fail_usage("IN is an empty name");
    c.kind = Command::kSize;
    c.ins.assign(args.begin() + 1, args.end());
    // The first name also goes into in, the field a conversion uses for its one input.
    c.in = c.ins.front();
    return c;
  }
  std::vector<std::string> numbers;
  bool has_in = false, has_out = false, options_done = false;
  // A first pass for help and version alone, so that they win over any mistake elsewhere: "-x
  // --help" shows the help. Whichever of the two comes first decides. After "--" neither is looked
  // for.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "-i" || a == "-o")
      ++i;  // a path, even one called --help
    else if (a == "--help" || a == "-h")
      return only(Command::kHelp);
    else if (a == "--version")
      return only(Command::kVersion);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_done && (a == "-i" || a == "-o")) {
      // The next argument is the path, whatever it looks like ("-x.png" included).
      // "-i -o out.jpg": the name was left out, and the next option is not a file name.
      if (i + 1 >= args.size() || args[i + 1] == "-i" || args[i + 1] == "-o")
        fail_usage(a + " needs a file name after it");
      std::string& path = a == "-i" ? c.in : c.out;
      // Whether a path was given is kept apart from its text, so that a second -i is told from the
      // first.
      bool& seen = a == "-i" ? has_in : has_out;
      if (seen) fail_usage(a + " is given twice");
      seen = true;
      // Takes the path and steps over it, so the loop never reads it as an option. A file really
      // named "-i" has to be given as "./-i".
      path = args[++i];
      if (path.empty()) fail_usage(std::string(a == "-i" ? "IN" : "OUT") + " is an empty name");
    } else if (!options_done && a == "--") {
      // From here on everything is taken as a number, even "-i" or another "--".
      options_done = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-' && !looks_like_number(a)) {
      fail_usage("unknown option " + a);
    } else {
      // A lone "-" ends up here as well and is refused later as no number.
      numbers.push_back(a);
    }
  }
  if (!has_in) fail_usage("no input: -i IN is missing");
  if (!has_out) fail_usage("no output: -o OUT is missing");
  if (numbers.empty()) fail_usage("W and H are missing");
  if (numbers.size() == 1) fail_usage("H is missing");
  // Past this line there are two or three numbers, so the indexes 0 and 1 used below exist, and 2
  // is Q when present.
  if (numbers.size() > 3) fail_usage("too many arguments: \"" + numbers[3] + "\"");

  const auto type = type_from_name(c.out);
  if (!type)
    fail_usage(c.out + ": cannot write this type; OUT must end in " + written_extensions());
  c.job.type = *type;
  // A size of 0 is what a caller passes that could not measure IN: when IN is no picture,
  // that is the cause to report, so the caller checks IN before refusing the size.
  if (numbers[0] == "0" || numbers[1] == "0") {
    // Only the exact text "0" comes this way; "00" goes on and is refused at once by parse_side.
    // Width, height and quality stay unset in this Command, and Q is not looked at.
    c.kind = Command::kUnmeasured;
    try {
      parse_side(numbers[0], "W");
      parse_side(numbers[1], "H");
    } catch (const Error& e) {
      // One of the two is "0", so one parse_side always throws and refusal is never left empty.
      // For "0 5" it says that W must be between 1 and 65535, not 0.
      c.refusal = e.what();
    }
    return c;
  }
  c.job.width = parse_side(numbers[0], "W");
  c.job.height = parse_side(numbers[1], "H");
  // Each side can be within its limit and the area still too large: 20000x20000 is 400,000,000
  // pixels, above the 268,435,456 allowed, while 65535x4096 just fits.
  if (uint64_t(c.job.width) * c.job.height > kMaxPixels)
    fail_usage(numbers[0] + "x" + numbers[1] + " is beyond the limit of 16384x16384 pixels");
  const uint32_t most = max_side(*type);
  // An icon gets its own wording, with 256x256 written out. It has to be changed along with the
  // table's limit for icons.
  if (*type == FileType::kIco && (c.job.width > most || c.job.height > most))
    fail_usage(c.out + ": an icon holds at most 256x256 pixels, not " + numbers[0] + "x" +
               numbers[1]);
  if (c.job.width > most || c.job.height > most)
    fail_usage(c.out + ": a " + type_name(*type) + " picture holds at most " +
               std::to_string(most) + " pixels a side, not " + numbers[0] + "x" + numbers[1]);
  const QualityRange q = quality_range(*type);
  // The type's own default stands unless a third number replaces it.
  c.job.quality = q.fallback;
  if (numbers.size() == 3) {
    const long long v = parse_number(numbers[2], "Q");
    // The range belongs to the type, so the same Q may be accepted for one OUT and refused for
    // another. It also guarantees that the cast to int below keeps the value.
    if (v < q.lowest || v > q.highest)
      fail_usage("Q for " + std::string(type_name(*type)) + " must be between " +
                 std::to_string(q.lowest) + " and " + std::to_string(q.highest) + ", not " +
                 numbers[2]);
    c.job.quality = static_cast<int>(v);
  }
  return c;
}

std::string help_text() {
  // The line break right after the opening bracket is part of the text and gives the blank line
  // below the usage. The limits in this text (65535, 16384, 256 MiB) are plain words, to be kept
  // in step with budget.h by hand. A closing bracket followed by a double quote would end the
  // string early.
  return std::string(kUsageLine) + R"(
Reads the picture IN and writes it to OUT scaled to exactly W x H pixels, of the
type OUT's extension names. W x H is the size as shown: a picture that carries
an EXIF orientation is turned upright, so a photo stored on its side (orientation
5 to 8) is scaled to H x W as stored, then turned, and comes out W x H.

--size IN... prints each IN's width and height as it is shown, upright, one line
per IN in their order ("W H"): a picture turned by a quarter (EXIF orientation 5
to 8) gives its stored height first. An IN it cannot measure gives the line
"error: " and the cause (and the usual complaint on standard error), and the
exit status is then 1; the other lines are still printed. It reads the header
alone where it can: a TIFF's directory, wherever it lies, and an SVG's own size,
without drawing it. IN must be a regular file: a named pipe or a device is
refused without waiting on it.

)" + reads_and_writes() +
         R"(
Metadata: the camera's EXIF (from jpeg, png, webp, heic, avif or jxl) is carried
into jpg, png, webp, heic, avif and jxl, its orientation set to 1 (the pixels
are upright), its size tags set to W x H and its thumbnail dropped; EXIF that is
not sound or larger than 1 MiB is not carried, and gif, xpm, bmp, ico and tiff
get none. An RGB or grey ICC profile is carried into jpg, png, tiff, webp,
heic, avif and jxl with the samples as they are, and applied for the others;
a HEIC's or AVIF's colour description (Display P3, say) travels as such a
profile, and high dynamic range (PQ, HLG) is tone-mapped to sRGB.

W and H: 1 to 65535, and W x H at most 16384 x 16384. Pictures larger than
16384 x 16384 pixels are refused before decoding, and a conversion keeps its
buffers within 256 MiB.

IN and OUT are taken literally (no "%d", "[0]" or "type:" syntax); a name after
-i or -o may start with "-". OUT is written to a file without a name in its
folder (a hidden temporary file beside it where the file system has no such
files) and named OUT only when complete: a failed, interrupted or killed run
leaves no file behind and an existing OUT as it was. A symbolic link named OUT
is replaced itself, never followed. OUT must not be IN.

Exit status:
  0  done
  1  IN cannot be read or decoded, or OUT cannot be written
  2  bad arguments (nothing was read or written)
Every failure is one line on standard error naming the file and the cause.

Confinement: once IN is read, the file for OUT is open and the libraries
the picture needs are loaded, morvex confines itself before decoding: it can
open or create no other file, start no program and open no socket (a seccomp
filter on every thread), and where the kernel has Landlock the file system
shrinks to OUT's folder (creating and removing its own entries). A picture
that exploits a decoder cannot reach the user's files or the network. (An SVG
may still read fonts: with Landlock, only from fontconfig's folders.) A file
a library still asks for once confined is refused and fails the conversion,
naming the file, so confinement never makes a different picture.

Environment:
  MORVEX_THREADS     at most this many threads work on the picture at once (a
                     whole number from 1 up): the main thread and helpers,
                     beside one thread that waits for stopping signals; by
                     default one per CPU this process may use, at most 8.
                     With 1, x265 (writing HEIC) and librsvg's filter effects
                     still work on one thread of their own while the main
                     thread waits.
  MORVEX_UNCONFINED  1 turns the confinement off, for debugging under tools
                     that open files or start programs (a debugger, strace -k).

  --help     show this text
  --version  show the version
)";
}

}  // namespace morvex
