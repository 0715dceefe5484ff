// Files that are never visible half-made (internal to platform/).
//
// A new object is built in an unnamed temporary file beside its final name
// (O_TMPFILE; where the file system lacks it, a hidden temporary name that
// no object name can take), sized with every page allocated (a file system
// without room refuses it with 112), zero-filled, given mode 0666 and
// initialised through its mapping, and only then linked under its name.
// linkat() fails when another process published first, so exactly one
// creator wins and nobody sees a half-made object; a creator killed before
// the link leaves nothing under the name.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace plat::detail {

struct MappedFile {
  void* base = nullptr;
  size_t size = 0;
};

// Creates dir/file of size bytes, runs init on the zero-filled mapping and
// publishes it. 0; -1 with 183 when the name exists (nothing changed); -1
// with another system error.
int CreatePublished(const std::string& dir, const std::string& file, size_t size,
                    const std::function<void(void*, size_t)>& init, MappedFile* out);

// Checks the first bytes of an existing object against the size of its
// file before it is mapped; returns the number of bytes to map (at most
// fileSize), or 0 to refuse the object.
using HeaderCheck = std::function<size_t(const void* header, size_t fileSize)>;

// Opens dir/file and maps it: all of it (size from fstat), or what `check`
// allows after reading `headerSize` bytes. The folder is every user's, so
// only a regular file is accepted, and one with several names only when
// every user may write it already (mode 0666, as objects are made; a name
// that another user links to it then gives no one more than they had): a
// symbolic link (never followed), a pipe, a device, a hard link to some
// other file, a file shorter than headerSize or one that `check` refuses
// gives -1 with 5 (nothing is mapped). -1 with 2 when missing, 13 when
// empty.
int OpenPublished(const std::string& dir, const std::string& file, MappedFile* out, size_t headerSize = 0,
                  const HeaderCheck& check = {});

// Replaces dir/file when it is a regular file of the calling user that
// OpenPublished refuses for its size (shorter than headerSize, or refused by
// `check`): a new object is made as CreatePublished makes it and renamed
// over the name. Replacers of one name take turns, and each replaces only
// the file it checked: a later one finds the new object. 0; -1 with 183
// when the object under the name is sound or was replaced meanwhile
// (nothing changed: open what stands there); -1 with 5 when it is no object
// of ours (another user's, a link, ...); -1 with 2 when missing; 170 when
// another holds the turn for longer than a few seconds.
int ReplacePublished(const std::string& dir, const std::string& file, size_t size,
                     const std::function<void(void*, size_t)>& init, size_t headerSize, const HeaderCheck& check,
                     MappedFile* out);

// Guard of the mappings of published files. Every user may open an object
// for writing, and so may cut its file short under the processes that map
// it; a touch of the part cut off would end them with SIGBUS. A process-wide
// SIGBUS handler (installed with the first guard) recognises faults inside
// guarded mappings, maps zero pages over the rest of the mapping from the
// faulting page on, and marks the mapping cut; other faults go on to the
// handler that was there before. Mappings made here are guarded; Unguard
// before unmapping. fd: the file mapped.
void GuardMapping(void* base, size_t size, int fd);
void UnguardMapping(const void* base);

// What a fault inside the guarded mapping that starts at base found: its
// file cut short (the fault was at or past the file's end), or a page of
// the file that the file system could not give (full, or an I/O error).
// Either way the rest of the mapping reads zeros from then on, in this
// process only.
constexpr int kMappingSound = 0;
constexpr int kMappingCut = 1;
constexpr int kMappingPageLost = 2;
int MappingDamage(const void* base);
// MappingDamage is not kMappingSound (shm.h's Shm_IsCut asks
// g_anyMappingCut first).
bool MappingCut(const void* base);

// Whether the guarded mapping at base is still of the file under path, and
// whole: false when it was found cut, when the file is now shorter than the
// mapping (it is then marked cut) or when another file stands under path.
bool MappingCurrent(const std::string& path, const void* base);

// Prefix of the hidden temporary names ('%' followed by a non-hex letter is
// never produced by EncodeObjectName).
constexpr const char* kTempPrefix = "%tmp.";

}  // namespace plat::detail
