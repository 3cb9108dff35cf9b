// Where the service's own standard output and standard error go: the values of -output=,
// -outputsize= and -outputkeep= (or of the keys install stores them as), read and checked once.
#ifndef CORVANE_APP_OUTPUT_OPTIONS_H
#define CORVANE_APP_OUTPUT_OPTIONS_H

#include <cstdint>
#include <memory>

/// Rotation size when none is given: 10 MiB.
constexpr std::uint64_t kDefaultOutputSize = 10485760;
/// Rotated files kept when no count is given.
constexpr unsigned kDefaultOutputKeep = 5;
/// The most rotated files -outputkeep= may ask for.
constexpr unsigned kMaxOutputKeep = 1000;
/// The systemd journal's stream socket, which -output=journal connects the service to.
constexpr const char* kJournalStreamPath = "/run/systemd/journal/stdout";

enum class OutputKind {
  None,     ///< The streams stay as they are: /dev/null for an installed service, the terminal.
  File,     ///< Appended to a file through the logger process, rotated by size.
  Journal,  ///< Written straight into the systemd journal's stream socket.
};

/// The output settings of one run.
struct OutputSettings {
  OutputKind kind = OutputKind::None;
  std::unique_ptr<char[]> file;             ///< kind File: the path, as stored or given
  std::uint64_t size = kDefaultOutputSize;  ///< 0: never rotated
  unsigned keep = kDefaultOutputKeep;
  bool stamped = false;          ///< kind File: each line begins with its local time
  const char* identifier = "";   ///< kind Journal: the name the journal files the lines under
  std::unique_ptr<char[]> unit;  ///< kind Journal: the generated unit of an installed service
};

/// True when text asks for the journal rather than a file ("journal", exactly; a file of that
/// name is "./journal").
bool IsJournalOutput(const char* text);
/// Reads a byte count: decimal digits only, no sign, at most 2^64 - 1. The empty text is the
/// default. False for anything else.
bool ParseOutputSize(const char* text, std::uint64_t& size);
/// Reads a file count: decimal digits only, 0 to kMaxOutputKeep. The empty text is the default.
bool ParseOutputKeep(const char* text, unsigned& keep);

/// Prints one "Error:  ..." line and returns false when -outputsize= or -outputkeep= was given
/// with a value the parsers refuse; install and run check this before they act.
bool CheckOutputOptions();

/// Fills settings for a run: in installed mode from the keys output, output_size, output_keep
/// and output_time (read quietly; an option fills in for a key that is absent), in console mode
/// from the options alone. Prints why and returns false for a value that cannot be used.
bool GatherOutputSettings(OutputSettings& settings, bool installed);

#endif
