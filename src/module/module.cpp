// qvxml: converts packed QVXML files to XML text and back.
//
//   unpack_file(packed_source, unpacked_destination, /, *, notes=None,
//               digests=None, times=None, status=None) -> True
//   pack_file(unpacked_source, packed_destination, /, *, previous=None,
//             keep_types=False, notes=None, digests=None, times=None,
//             status=None) -> True
//   unpacks(packed, /, *, notes=None) -> bytes
//   packs(xml, /, *, previous=None, keep_types=False, notes=None) -> bytes
//
// The file functions take two paths (str, bytes or os.PathLike, as open()
// does), the in-memory ones any object holding contiguous bytes (bytes,
// bytearray, memoryview, mmap). Each does the whole conversion in the
// call, with the interpreter's lock released, and raises qvxml.Error, a
// RuntimeError, with the converter's message when it fails; its attributes
// say which file and, where known, the system's reason or the place in a
// packed file (a TypeChangeError, an Error, for the values that packing
// over a previous file would change the type of). This file only binds
// the arguments and maps errors and notes; the converters live in the core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "format/Failure.hpp"
#include "format/Notes.hpp"
#include "io/ContentDigest.hpp"
#include "io/Files.hpp"
#include "io/FirstThread.hpp"
#include "io/MemoryOutput.hpp"
#include "io/Sources.hpp"
#include "kernels/VectorKernels.hpp"
#include "packed/PreviousFile.hpp"
#include "packed/UnpackNotes.hpp"
#include "stream/QVXMLStreamReader.hpp"
#include "stream/QVXMLStreamWriter.hpp"
#ifdef QVXML_TREE_ENGINE
#include "tree/QVXMLReader.hpp"
#include "tree/QVXMLWriter.hpp"
#endif

#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030b0000
// The buffer protocol, which the stable ABI lists from Python 3.11 on: the
// same functions and layout as every Python 3 since 3.3 has, declared here
// for a build for 3.10's stable ABI.
extern "C" {
typedef struct {
    void* buf;
    PyObject* obj;
    Py_ssize_t len;
    Py_ssize_t itemsize;
    int readonly;
    int ndim;
    char* format;
    Py_ssize_t* shape;
    Py_ssize_t* strides;
    Py_ssize_t* suboffsets;
    void* internal;
} Py_buffer;
PyAPI_FUNC(int) PyObject_GetBuffer(PyObject* obj, Py_buffer* view, int flags);
PyAPI_FUNC(void) PyBuffer_Release(Py_buffer* view);
}
#define PyBUF_SIMPLE 0
#endif

namespace {

// The C-API version the module is written against.
constexpr int kApiVersion = 1013;

#ifndef QVXML_VERSION
#define QVXML_VERSION "0+unknown"
#endif

// The module's exceptions, made once, at the first import: qvxml.Error,
// a RuntimeError, and below it the failures of the file system, each also
// the OSError that Python raises for its errno. Their detail is in
// attributes of the instance, each None where the class gives no other.
struct ErrorClass {
    const char* name;
    const char* doc;
    PyObject* type = nullptr;
};

constexpr char kErrorDoc[] =
    "A conversion failed. str(error) is the converter's message; the attributes say\n"
    "what a program can act on, each None where it does not apply: path, the file\n"
    "concerned, and role, which of the call's files it is: 'source', 'destination',\n"
    "or 'previous', the packed file that a pack replaces (path is None in memory);\n"
    "line and column, the place in an XML text that does not parse (both from 1, the\n"
    "column in characters; the line alone for an element nested too deep); offset,\n"
    "the place in a packed file, and element, the name that the message quotes;\n"
    "errno and strerror, the system's reason where the file system refused\n"
    "(strerror may say more, such as why a symbolic link is not followed).";

enum ErrorKind { kError, kFileSystem, kNotFound, kPermission, kIsDirectory, kNotDirectory, kExists, kTypeChange };

ErrorClass errorClasses[] = {
    {"Error", kErrorDoc},
    {"FileSystemError",
     "The file system refused to read or write a file: errno and strerror give its reason, path (and filename) "
     "the file."},
    {"FileNotFoundError", "The file, or a folder on its path, does not exist."},
    {"PermissionError", "The file or its folder may not be read or written."},
    {"IsADirectoryError", "The path names a folder, not a file."},
    {"NotADirectoryError", "A part of the path that should be a folder is not one."},
    {"FileExistsError", "Another file took the name meanwhile."},
    {"TypeChangeError",
     "Packing over a previous file with keep_types would change the type of values; `changes` lists them in "
     "document order as (path, old type, new type)."},
};

// Messages and paths quote names from the files, which may hold any
// bytes; bytes that are not UTF-8 appear as backslash escapes.
PyObject* textOf(const std::string& bytes) {
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
}

// The class of a failure for the system's reason `error` (0 for none), as
// Python picks the OSError for an errno.
ErrorKind kindOf(int error) {
    switch (error) {
        case 0:
            return kError;
        case ENOENT:
            return kNotFound;
        case EACCES:
        case EPERM:
            return kPermission;
        case EISDIR:
            return kIsDirectory;
        case ENOTDIR:
            return kNotDirectory;
        case EEXIST:
            return kExists;
        default:
            return kFileSystem;
    }
}

// Raises the exception of class `kind` with `message`, its attributes
// set from the dict `detail` (or none, for nullptr).
void raiseError(const char* message, ErrorKind kind = kError, PyObject* detail = nullptr) {
    PyObject* const type = errorClasses[kind].type;
    PyObject* text = textOf(message);
    PyObject* error = text != nullptr ? PyObject_CallFunctionObjArgs(type, text, nullptr) : nullptr;
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool made = error != nullptr;
    while (made && detail != nullptr && PyDict_Next(detail, &at, &key, &value)) {
        made = PyObject_SetAttr(error, key, value) == 0;
    }
    if (made) PyErr_SetObject(type, error);
    Py_XDECREF(text);
    Py_XDECREF(error);
}

// The first exception a thread throws allocates the run time's exception
// state for that thread, and a failure to allocate it aborts the process.
// Throwing one while memory is still free, once per thread, keeps a
// conversion that runs out of memory able to report it.
void prepareExceptionState() {
    thread_local bool prepared = false;
    if (prepared) return;
    try {
        throw std::runtime_error("");
    } catch (const std::exception&) {
        prepared = true;
    }
}

// The streaming engine converts unless QVXML_ENGINE, read on every call,
// asks for the tree engine, the reference the tests hold it to, in a build
// that has it.
bool treeEngineAsked() {
    const char* engine = std::getenv("QVXML_ENGINE");
    if (engine == nullptr || *engine == '\0' || std::strcmp(engine, "stream") == 0) return false;
#ifdef QVXML_TREE_ENGINE
    if (std::strcmp(engine, "tree") == 0) return true;
    throw std::runtime_error("QVXML_ENGINE is '" + std::string(engine) + "'; it may be tree or stream");
#else
    throw std::runtime_error("QVXML_ENGINE is '" + std::string(engine) + "'; this build has the stream engine only");
#endif
}

// Runs the interpreter's signal handlers when a signal interrupts a call's
// wait on a file; true when one raised (KeyboardInterrupt, for Ctrl-C),
// which ends the call with that exception. Python runs signal handlers in
// its main thread only, the process's first. Elsewhere a wait goes on
// untouched, never taking the lock: a daemon thread that takes it while the
// interpreter ends is stopped there. Where the first thread is not known,
// no wait gives way.
bool signalHandlerRaised() {
    if (!QVPack::inFirstThread()) return false;
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
    return raised;
}

// Copies a path's bytes out of the object PyUnicode_FSConverter made.
void copyPath(PyObject* bytes, std::string& path) {
    path.assign(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes)));
}

// One call: its paths, its engine, what it was asked beside converting,
// the failure that ended its conversion, if any, and its notes.
struct Call {
    std::string source;
    std::string destination;
    bool treeEngine = false;
    std::optional<std::string> previous;
    bool keepTypes = false;
    // The list the notes go to, borrowed from the arguments and touched
    // only with the lock held; nullptr when no notes are asked for.
    PyObject* noteList = nullptr;
    // The list the digests go to, held as the notes' list is.
    PyObject* digestList = nullptr;
    std::exception_ptr failure;
    std::vector<QVPack::Note> notes;
    // The digests of the source's bytes as read and of the bytes written.
    QVPack::Digest read{};
    QVPack::Digest written{};
    // The access and modification times the destination takes, if asked.
    std::optional<std::array<struct timespec, 2>> times;
    // The list the destination's status goes to, held as the notes' list
    // is, and that status.
    PyObject* statusList = nullptr;
    QVPack::WrittenStatus writtenStatus{};
    // A conversion in memory: the caller's bytes (and those of the previous
    // packed file), held until the call ends, and, once the conversion has
    // measured its output, what writes it into the result made for it.
    bool inMemory = false;
    Py_buffer input{};
    Py_buffer previousInput{};
    std::size_t resultSize = 0;
    std::function<void(char*)> fillResult;
    PyObject* result = nullptr;  // a bytes object of resultSize bytes
    char* resultData = nullptr;  // its bytes, to be written

    // What writing the destination does beside writing it, every byte
    // written going into `digest` too when given.
    QVPack::WriteRequests requests(QVPack::ContentDigest* digest = nullptr) {
        return {digest, times ? times->data() : nullptr, statusList != nullptr ? &writtenStatus : nullptr};
    }
};

// The arguments of one direction: its keyword-only arguments after the
// two paths, which take no keyword.
struct Signature {
    const char* format;
    const char* keywords[9];
};
constexpr Signature kPackSignature{"O&O&|$OpOOOO:pack_file",
                                   {"", "", "previous", "keep_types", "notes", "digests", "times", "status", nullptr}};
constexpr Signature kUnpackSignature{"O&O&|$OOOO:unpack_file",
                                     {"", "", "notes", "digests", "times", "status", nullptr}};

// The objects the arguments were read into, each released once, with the
// lock held, by release(), and not by a destructor: releasing one may run
// Python code, and a thread that the interpreter's end stops there is
// unwound, which no destructor may be.
struct ParsedArguments {
    PyObject* source = nullptr;
    PyObject* destination = nullptr;
    PyObject* previous = Py_None;  // borrowed; a path, or None
    PyObject* notes = Py_None;     // borrowed; a list, or None
    PyObject* digests = Py_None;   // borrowed; a list, or None
    PyObject* times = Py_None;     // borrowed; (access, modification) in nanoseconds, or None
    PyObject* status = Py_None;    // borrowed; a list, or None
    PyObject* previousBytes = nullptr;

    void release() {
        Py_XDECREF(source);
        Py_XDECREF(destination);
        Py_XDECREF(previousBytes);
    }
};

// Whether an argument is a list or None; raises TypeError with `message` if not.
bool listOrNone(PyObject* argument, const char* message) {
    if (argument == Py_None || PyList_Check(argument)) return true;
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

constexpr long long kBillion = 1000000000;

// A time given in nanoseconds (an int) as the system takes it: whole
// seconds, and the nanoseconds after them (never negative); false, with
// OverflowError set, for one beyond the system's times.
bool readTime(PyObject* nanoseconds, struct timespec& time) {
    int overflow = 0;
    const long long held = PyLong_AsLongLongAndOverflow(nanoseconds, &overflow);
    long long seconds = held / kBillion;
    long long rest = held % kBillion;
    if (overflow != 0) {
        // Centuries away: divided as Python's integers, which hold any.
        PyObject* billion = PyLong_FromLongLong(kBillion);
        PyObject* parts = billion != nullptr ? PyNumber_Divmod(nanoseconds, billion) : nullptr;
        Py_XDECREF(billion);
        if (parts == nullptr) return false;
        seconds = PyLong_AsLongLong(PyTuple_GetItem(parts, 0));
        rest = PyLong_AsLongLong(PyTuple_GetItem(parts, 1));
        Py_DECREF(parts);
        if (PyErr_Occurred() != nullptr) return false;
    } else if (rest < 0) {
        --seconds;
        rest += kBillion;
    }
    time.tv_sec = static_cast<time_t>(seconds);
    time.tv_nsec = static_cast<long>(rest);
    return true;
}

// The times asked for, (access, modification) in nanoseconds as os.utime's
// ns= takes them; raises TypeError for anything else, OverflowError for
// one out of range.
bool readTimes(PyObject* argument, Call& call) {
    if (argument == Py_None) return true;
    if (!PyTuple_Check(argument) || PyTuple_Size(argument) != 2 || !PyLong_Check(PyTuple_GetItem(argument, 0)) ||
        !PyLong_Check(PyTuple_GetItem(argument, 1))) {
        PyErr_SetString(PyExc_TypeError, "times must be a tuple of two integers (nanoseconds) or None");
        return false;
    }
    std::array<struct timespec, 2> times{};
    if (!readTime(PyTuple_GetItem(argument, 0), times[0]) || !readTime(PyTuple_GetItem(argument, 1), times[1])) {
        return false;
    }
    call.times.emplace(times);
    return true;
}

// The paths as the file system's own bytes: a str is encoded as
// os.fsencode does (surrogate escapes give back a name's undecodable
// bytes), bytes pass unchanged and os.PathLike goes through its
// __fspath__; a path with an embedded zero byte raises ValueError.
bool readArguments(ParsedArguments& parsed, PyObject* args, PyObject* kwargs, bool pack, Call& call) {
    const Signature& signature = pack ? kPackSignature : kUnpackSignature;
    char** keywords = const_cast<char**>(signature.keywords);
    int keepTypes = 0;
    const bool read =
        pack ? PyArg_ParseTupleAndKeywords(args, kwargs, signature.format, keywords, PyUnicode_FSConverter,
                                           &parsed.source, PyUnicode_FSConverter, &parsed.destination,
                                           &parsed.previous, &keepTypes, &parsed.notes, &parsed.digests,
                                           &parsed.times, &parsed.status)
             : PyArg_ParseTupleAndKeywords(args, kwargs, signature.format, keywords, PyUnicode_FSConverter,
                                           &parsed.source, PyUnicode_FSConverter, &parsed.destination, &parsed.notes,
                                           &parsed.digests, &parsed.times, &parsed.status);
    if (!read || !listOrNone(parsed.notes, "notes must be a list or None") ||
        !listOrNone(parsed.digests, "digests must be a list or None") ||
        !listOrNone(parsed.status, "status must be a list or None") || !readTimes(parsed.times, call)) {
        return false;
    }
    if (parsed.previous != Py_None && !PyUnicode_FSConverter(parsed.previous, &parsed.previousBytes)) return false;
    copyPath(parsed.source, call.source);
    copyPath(parsed.destination, call.destination);
    if (parsed.previousBytes != nullptr) copyPath(parsed.previousBytes, call.previous.emplace());
    call.keepTypes = keepTypes != 0;
    call.noteList = parsed.notes != Py_None ? parsed.notes : nullptr;
    call.digestList = parsed.digests != Py_None ? parsed.digests : nullptr;
    call.statusList = parsed.status != Py_None ? parsed.status : nullptr;
    return true;
}

bool parseArguments(PyObject* args, PyObject* kwargs, bool pack, Call& call) {
    ParsedArguments parsed;
    try {
        const bool read = readArguments(parsed, args, kwargs, pack, call);
        parsed.release();
        return read;
    } catch (...) {
        parsed.release();
        throw;
    }
}

constexpr Signature kPacksSignature{"y*|$OpO:packs", {"", "previous", "keep_types", "notes", nullptr}};
constexpr Signature kUnpacksSignature{"y*|$O:unpacks", {"", "notes", nullptr}};

bool checkNotes(PyObject* notes, Call& call) {
    if (notes != Py_None && !PyList_Check(notes)) {
        PyErr_SetString(PyExc_TypeError, "notes must be a list or None");
        return false;
    }
    call.noteList = notes != Py_None ? notes : nullptr;
    return true;
}

// The bytes to convert in memory, taken from any object that holds them
// in one piece; the objects stay held, so unchanged in size, until the
// call ends. A str is refused: it holds text, not bytes.
bool readMemoryArguments(PyObject* args, PyObject* kwargs, bool pack, Call& call) {
    const Signature& signature = pack ? kPacksSignature : kUnpacksSignature;
    char** keywords = const_cast<char**>(signature.keywords);
    PyObject* previous = Py_None;
    PyObject* notes = Py_None;
    int keepTypes = 0;
    const bool read = pack ? PyArg_ParseTupleAndKeywords(args, kwargs, signature.format, keywords, &call.input,
                                                         &previous, &keepTypes, &notes)
                           : PyArg_ParseTupleAndKeywords(args, kwargs, signature.format, keywords, &call.input, &notes);
    if (!read) return false;
    call.inMemory = true;
    call.keepTypes = keepTypes != 0;
    if (!checkNotes(notes, call)) return false;
    return previous == Py_None || PyObject_GetBuffer(previous, &call.previousInput, PyBUF_SIMPLE) == 0;
}

// Lets the caller's objects go, with the lock held.
void releaseInputs(Call& call) {
    if (call.input.obj != nullptr) PyBuffer_Release(&call.input);
    if (call.previousInput.obj != nullptr) PyBuffer_Release(&call.previousInput);
}

std::string_view viewOf(const Py_buffer& buffer) {
    return {static_cast<const char*>(buffer.buf), static_cast<std::size_t>(buffer.len)};
}

// The calls of this thread under way, the innermost last (a signal's
// handler may convert during a call). A thread that the interpreter's end
// stops as it takes the lock back is unwound past the frame that would end
// its call: what is left here is freed as the thread ends.
thread_local std::vector<std::unique_ptr<Call>> callsUnderWay;

// A new call from the arguments, with the lock held; nullptr, with the
// Python exception set, for arguments that are not those the function
// takes, or an engine that is not known.
[[gnu::noinline]] Call* startCall(PyObject* args, PyObject* kwargs, bool pack, bool inMemory) noexcept {
    auto call = std::unique_ptr<Call>();
    try {
        prepareExceptionState();
        call = std::make_unique<Call>();
        const bool read = inMemory ? readMemoryArguments(args, kwargs, pack, *call)
                                   : parseArguments(args, kwargs, pack, *call);
        if (read) {
            call->treeEngine = treeEngineAsked();
            // The vector kernels, the fastest unless QVXML_KERNELS, read on
            // every call, forces one.
            QVPack::chooseVectorKernel(QVPack::vectorKernelNamed(std::getenv("QVXML_KERNELS")));
            callsUnderWay.push_back(std::move(call));
            return callsUnderWay.back().get();
        }
    } catch (const std::exception& error) {
        raiseError(error.what());
    }
    if (call) releaseInputs(*call);
    return nullptr;
}

// Packs; over a previous file, with notes or with digests, the packed image
// is checked and completed before it is written. A new packed file grants
// no more than its source.
template <class Converter>
void pack(Call& call) {
    const mode_t permissions = QVPack::outputPermissions(call.source);
    std::optional<QVPack::ContentDigest> read;
    if (call.digestList != nullptr) read.emplace();
    Converter converter(call.source, read ? &*read : nullptr);
    if (!call.previous && call.noteList == nullptr && !read) {
        return converter.save(call.destination, permissions, call.requests());
    }
    const QVPack::PackChecks checks{call.previous ? &*call.previous : nullptr, call.keepTypes,
                                    call.noteList != nullptr ? &call.notes : nullptr};
    const std::size_t lostTexts = converter.lostTexts();
    const std::string image = QVPack::checkedImage(std::move(converter).packedImage(), checks);
    QVPack::writePackedFile(call.destination, image, permissions, call.requests());
    call.notes.insert(call.notes.end(), lostTexts, QVPack::Note{QVPack::NoteKind::Lost, {}});
    if (read) {
        call.read = read->digest();
        call.written = QVPack::digestOf(image);
    }
}

// Unpacks; with notes or digests, from the source's bytes read once, which
// they are then taken from. A new XML file grants no more than its source.
template <class Converter>
void unpack(Call& call) {
    const mode_t permissions = QVPack::outputPermissions(call.source);
    if (call.noteList == nullptr && call.digestList == nullptr) {
        Converter converter(call.source);
        return converter.save(call.destination, permissions, call.requests());
    }
    const QVPack::ByteImage image = QVPack::readPackedImage(call.source);
    Converter converter(QVPack::PackedBytes{image.view()});
    if (call.noteList != nullptr) converter.watchNotes();
    std::optional<QVPack::ContentDigest> written;
    if (call.digestList != nullptr) written.emplace();
    converter.save(call.destination, permissions, call.requests(written ? &*written : nullptr));
    if (call.noteList != nullptr && converter.mayHaveNotes()) call.notes = QVPack::unpackNotes(image.view());
    if (written) {
        call.read = QVPack::digestOf(image.view());
        call.written = written->digest();
    }
}

#ifdef QVXML_TREE_ENGINE
void runPack(Call& call) {
    if (call.treeEngine) return pack<QVPack::QVXMLWriter>(call);
    pack<QVPack::QVXMLStreamWriter>(call);
}
void runUnpack(Call& call) {
    if (call.treeEngine) return unpack<QVPack::QVXMLReader>(call);
    unpack<QVPack::QVXMLStreamReader>(call);
}
#else
void runPack(Call& call) { pack<QVPack::QVXMLStreamWriter>(call); }
void runUnpack(Call& call) { unpack<QVPack::QVXMLStreamReader>(call); }
#endif

// Packs the caller's bytes as pack() packs a file, into an image that
// fills the result once it is made. The packer reads a copy of the
// caller's bytes (it decodes its text where it stands), and names the place
// of a refusal in the caller's own.
template <class Converter>
void packInMemory(Call& call) {
    const std::string_view xml = viewOf(call.input);
    Converter converter(QVPack::XmlText{xml});
    const std::string_view previous = viewOf(call.previousInput);
    const QVPack::PackChecks checks{nullptr, call.keepTypes, call.noteList != nullptr ? &call.notes : nullptr,
                                    call.previousInput.obj != nullptr ? &previous : nullptr};
    const std::size_t lostTexts = converter.lostTexts();
    auto image = std::make_shared<std::string>(QVPack::checkedImage(std::move(converter).packedImage(), checks));
    call.notes.insert(call.notes.end(), lostTexts, QVPack::Note{QVPack::NoteKind::Lost, {}});
    call.resultSize = image->size();
    call.fillResult = [image](char* data) { QVPack::fillImage(*image, data); };
}

// Unpacks the caller's bytes, which are not copied, as unpack() unpacks a
// file: the XML text is measured, then written into the result.
template <class Converter>
void unpackInMemory(Call& call) {
    const std::string_view packed = viewOf(call.input);
    auto unpacking = std::make_shared<const QVPack::UnpackInMemory<Converter>>(packed);
    if (call.noteList != nullptr) call.notes = QVPack::unpackNotes(packed);
    call.resultSize = unpacking->size();
    call.fillResult = [unpacking](char* data) { unpacking->fill(data); };
}

#ifdef QVXML_TREE_ENGINE
void runPacks(Call& call) {
    if (call.treeEngine) return packInMemory<QVPack::QVXMLWriter>(call);
    packInMemory<QVPack::QVXMLStreamWriter>(call);
}
void runUnpacks(Call& call) {
    if (call.treeEngine) return unpackInMemory<QVPack::QVXMLReader>(call);
    unpackInMemory<QVPack::QVXMLStreamReader>(call);
}
#else
void runPacks(Call& call) { packInMemory<QVPack::QVXMLStreamWriter>(call); }
void runUnpacks(Call& call) { unpackInMemory<QVPack::QVXMLStreamReader>(call); }
#endif

// Writes a measured conversion into its result, and lets the converter go.
void fillResult(Call& call) {
    const std::function<void(char*)> fill = std::move(call.fillResult);
    fill(call.resultData);
}

// Runs the call's conversion, or a part of it, which touches no Python
// object; its failure is kept, to be raised once the lock is held again.
[[gnu::noinline]] void runCall(Call& call, void (*run)(Call&)) noexcept {
    try {
        run(call);
    } catch (...) {
        call.failure = std::current_exception();
    }
}

// Appends (kind, path) for each of the call's notes to its list.
bool appendNotes(const Call& call) {
    for (const QVPack::Note& note : call.notes) {
        PyObject* kind = PyUnicode_FromString(QVPack::noteKindName(note.kind));
        PyObject* path = kind == nullptr                      ? nullptr
                         : note.kind == QVPack::NoteKind::Lost ? Py_NewRef(Py_None)
                                                               : textOf(note.path);
        PyObject* entry = path != nullptr ? PyTuple_Pack(2, kind, path) : nullptr;
        Py_XDECREF(kind);
        Py_XDECREF(path);
        const bool appended = entry != nullptr && PyList_Append(call.noteList, entry) == 0;
        Py_XDECREF(entry);
        if (!appended) return false;
    }
    return true;
}

// Appends (read, written), the call's two digests as bytes, to its list.
bool appendDigests(const Call& call) {
    const auto bytesOf = [](const QVPack::Digest& digest) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest.data()),
                                         static_cast<Py_ssize_t>(digest.size()));
    };
    PyObject* read = bytesOf(call.read);
    PyObject* written = read != nullptr ? bytesOf(call.written) : nullptr;
    PyObject* entry = written != nullptr ? PyTuple_Pack(2, read, written) : nullptr;
    Py_XDECREF(read);
    Py_XDECREF(written);
    const bool appended = entry != nullptr && PyList_Append(call.digestList, entry) == 0;
    Py_XDECREF(entry);
    return appended;
}

// A time of a status in nanoseconds, as os.stat's st_mtime_ns gives it.
PyObject* nanosecondsOf(const struct timespec& time) {
    constexpr long long kSecondsHeld = LLONG_MAX / kBillion - 1;
    if (time.tv_sec >= -kSecondsHeld && time.tv_sec <= kSecondsHeld) {
        return PyLong_FromLongLong(static_cast<long long>(time.tv_sec) * kBillion + time.tv_nsec);
    }
    // Centuries away: through Python's integers, which hold any.
    PyObject* seconds = PyLong_FromLongLong(static_cast<long long>(time.tv_sec));
    PyObject* billion = seconds != nullptr ? PyLong_FromLongLong(kBillion) : nullptr;
    PyObject* whole = billion != nullptr ? PyNumber_Multiply(seconds, billion) : nullptr;
    PyObject* rest = whole != nullptr ? PyLong_FromLong(time.tv_nsec) : nullptr;
    PyObject* nanoseconds = rest != nullptr ? PyNumber_Add(whole, rest) : nullptr;
    Py_XDECREF(seconds);
    Py_XDECREF(billion);
    Py_XDECREF(whole);
    Py_XDECREF(rest);
    return nanoseconds;
}

#ifdef __APPLE__
#define QVXML_MTIME st_mtimespec
#define QVXML_CTIME st_ctimespec
#else
#define QVXML_MTIME st_mtim
#define QVXML_CTIME st_ctim
#endif

// Appends (size, mtime_ns, ctime_ns, inode, device, linked), the status of
// the file the call wrote, to its list.
bool appendStatus(const Call& call) {
    const struct stat& status = call.writtenStatus.status;
    PyObject* modified = nanosecondsOf(status.QVXML_MTIME);
    PyObject* changed = modified != nullptr ? nanosecondsOf(status.QVXML_CTIME) : nullptr;
    PyObject* entry = changed != nullptr ? Py_BuildValue("(LOOKKO)", static_cast<long long>(status.st_size), modified,
                                                         changed, static_cast<unsigned long long>(status.st_ino),
                                                         static_cast<unsigned long long>(status.st_dev),
                                                         call.writtenStatus.linked ? Py_True : Py_False)
                                         : nullptr;
    Py_XDECREF(modified);
    Py_XDECREF(changed);
    const bool appended = entry != nullptr && PyList_Append(call.statusList, entry) == 0;
    Py_XDECREF(entry);
    return appended;
}

// The list of (path, old type, new type) of a type change refusal.
PyObject* changeList(const QVPack::TypeChangeRefusal& refusal) {
    PyObject* list = PyList_New(0);
    for (const QVPack::TypeChange& change : refusal.changes()) {
        if (list == nullptr) return nullptr;
        PyObject* path = textOf(change.path);
        PyObject* entry = path != nullptr ? Py_BuildValue("(Oss)", path, QVPack::typeName(change.oldType),
                                                          QVPack::typeName(change.newType))
                                          : nullptr;
        Py_XDECREF(path);
        if (entry == nullptr || PyList_Append(list, entry) != 0) Py_CLEAR(list);
        Py_XDECREF(entry);
    }
    return list;
}

// The path of the file that a failure concerns, as str (os.fsdecode's
// form), or None in memory.
PyObject* failedPath(const Call& call, QVPack::FailedFile file) {
    if (call.inMemory) return Py_NewRef(Py_None);
    const std::string& path = file == QVPack::FailedFile::Destination ? call.destination
                              : file == QVPack::FailedFile::Previous && call.previous ? *call.previous
                                                                                      : call.source;
    return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

// Sets `key` in `detail` to `value`, which it takes; false on failure.
bool setDetail(PyObject* detail, const char* key, PyObject* value) {
    const bool set = value != nullptr && PyDict_SetItemString(detail, key, value) == 0;
    Py_XDECREF(value);
    return set;
}

// The names of the files of a call, as the attribute `role` gives them.
constexpr const char* kRoles[] = {"source", "destination", "previous"};

// The attributes of the exception for `failure`, with the lock held; a
// failure of the file system names its file as an OSError does, too.
PyObject* failureDetail(const Call& call, const QVPack::FailureDetail& failure) {
    PyObject* detail = PyDict_New();
    if (detail == nullptr) return nullptr;
    bool made = setDetail(detail, "path", failedPath(call, failure.file));
    if (made) made = setDetail(detail, "role", PyUnicode_FromString(kRoles[static_cast<int>(failure.file)]));
    if (made && failure.systemError != 0) {
        const std::string reason =
            failure.reason.empty() ? std::system_category().message(failure.systemError) : failure.reason;
        made = setDetail(detail, "errno", PyLong_FromLong(failure.systemError)) &&
               setDetail(detail, "strerror", textOf(reason)) &&
               PyDict_SetItemString(detail, "filename", PyDict_GetItemString(detail, "path")) == 0;
    }
    if (made && failure.offset) made = setDetail(detail, "offset", PyLong_FromSize_t(*failure.offset));
    if (made && failure.line) made = setDetail(detail, "line", PyLong_FromSize_t(*failure.line));
    if (made && failure.column) made = setDetail(detail, "column", PyLong_FromSize_t(*failure.column));
    if (made && !failure.element.empty()) made = setDetail(detail, "element", textOf(failure.element));
    if (!made) Py_CLEAR(detail);
    return detail;
}

void raiseFailure(const Call& call, const char* message, const QVPack::FailureDetail& failure) {
    PyObject* detail = failureDetail(call, failure);
    if (detail != nullptr) raiseError(message, kindOf(failure.systemError), detail);
    Py_XDECREF(detail);
}

// Raises TypeChangeError with the refusal's message and its `changes`.
void raiseTypeChanges(const Call& call, const QVPack::TypeChangeRefusal& refusal) {
    PyObject* detail = failureDetail(call, {});
    if (detail != nullptr && setDetail(detail, "changes", changeList(refusal))) {
        raiseError(refusal.what(), kTypeChange, detail);
    }
    Py_XDECREF(detail);
}

// Raises the exception for the failure that ended `call`: one that says
// which file it concerns as the core tells, any other refusal of the
// converters as one about the source, and a failure of another kind (no
// memory left, say) about no file.
void raiseCallFailure(const Call& call) {
    try {
        std::rethrow_exception(call.failure);
    } catch (const QVPack::TypeChangeRefusal& refusal) {
        raiseTypeChanges(call, refusal);
    } catch (const QVPack::Failure& failure) {
        raiseFailure(call, failure.what(), failure.detail());
    } catch (const std::runtime_error& refusal) {
        raiseFailure(call, refusal.what(), {});
    } catch (const std::exception& error) {
        raiseError(error.what());
    }
}

// The innermost call's result, with the lock held, and the call freed:
// True for a file, the bytes made for a conversion in memory.
[[gnu::noinline]] PyObject* finishCall() noexcept {
    const std::unique_ptr<Call> ended = std::move(callsUnderWay.back());
    callsUnderWay.pop_back();
    releaseInputs(*ended);
    PyObject* const result = ended->result;
    // A signal's handler that raised ended the call: its exception stands.
    if (PyErr_Occurred() == nullptr && ended->failure) raiseCallFailure(*ended);
    if (PyErr_Occurred() != nullptr) {
        Py_XDECREF(result);
        return nullptr;
    }
    if ((ended->noteList != nullptr && !appendNotes(*ended)) ||
        (ended->digestList != nullptr && !appendDigests(*ended)) ||
        (ended->statusList != nullptr && !appendStatus(*ended))) {
        Py_XDECREF(result);
        return nullptr;
    }
    return result != nullptr ? result : Py_NewRef(Py_True);
}

// Makes the result of a conversion in memory that has measured its output,
// with the lock held; false, with the exception set, when none can be made
// (or a signal's handler raised meanwhile).
[[gnu::noinline]] bool makeResult(Call& call) noexcept {
    if (PyErr_Occurred() != nullptr) return false;
    call.result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(call.resultSize));
    call.resultData = call.result != nullptr ? PyBytes_AsString(call.result) : nullptr;
    return call.resultData != nullptr;
}

// Converts with the interpreter's lock released, so that the process's
// other threads run meanwhile: one of them may be what feeds the FIFO the
// call reads or drains the one it writes. The interpreter's end stops a
// daemon thread that takes the lock back by unwinding it from here: this
// frame holds nothing to clean up, and the calls that do are kept out of
// it, so that no unwinder (that of another C++ run time than the C
// library's, say) has any of our code to run then.
PyObject* convert(PyObject* args, PyObject* kwargs, bool pack, bool inMemory) {
    Call* const call = startCall(args, kwargs, pack, inMemory);
    if (call == nullptr) return nullptr;
    PyThreadState* saved = PyEval_SaveThread();
    runCall(*call, inMemory ? (pack ? runPacks : runUnpacks) : (pack ? runPack : runUnpack));
    PyEval_RestoreThread(saved);
    // In memory, the output measured goes into a result of its size.
    if (call->fillResult && !call->failure && makeResult(*call)) {
        saved = PyEval_SaveThread();
        runCall(*call, fillResult);
        PyEval_RestoreThread(saved);
    }
    return finishCall();
}

// The digest of what an open file holds, with the lock released; OSError
// when a read fails.
PyObject* fileDigest(PyObject*, PyObject* argument) {
    const int fd = PyObject_AsFileDescriptor(argument);
    if (fd < 0) return nullptr;
    QVPack::Digest digest{};
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    try {
        digest = QVPack::digestOfFile(fd);
    } catch (const std::system_error& failure) {
        error = failure.code().value();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    Py_END_ALLOW_THREADS
    if (error != 0) {
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest.data()),
                                     static_cast<Py_ssize_t>(digest.size()));
}

PyObject* packFile(PyObject*, PyObject* args, PyObject* kwargs) { return convert(args, kwargs, true, false); }
PyObject* unpackFile(PyObject*, PyObject* args, PyObject* kwargs) { return convert(args, kwargs, false, false); }
PyObject* packs(PyObject*, PyObject* args, PyObject* kwargs) { return convert(args, kwargs, true, true); }
PyObject* unpacks(PyObject*, PyObject* args, PyObject* kwargs) { return convert(args, kwargs, false, true); }

constexpr char kPackDoc[] =
    "pack_file($module, unpacked_source, packed_destination, /, *, previous=None, keep_types=False, notes=None,\n"
    "          digests=None, times=None, status=None)\n"
    "--\n"
    "\n"
    "Packs the XML text file at unpacked_source into the packed file at packed_destination.\n"
    "\n"
    "previous: the packed file that the destination replaces (usually the destination\n"
    "itself), read before anything is written: each placeholder text standing where it\n"
    "holds an encrypted section is packed as that section, byte for byte.\n"
    "keep_types: with previous, refuse with TypeChangeError (writing nothing) a value\n"
    "whose type differs from the previous file's value in its place.\n"
    "notes: a list, to which (kind, path) is appended for each placeholder packed as a\n"
    "string ('placeholder') and each encrypted section carried over ('carried').\n"
    "digests: a list, to which (read, written) is appended: the 128-bit XXH3 digests\n"
    "(16 bytes, canonical form) of the source's bytes as read and of the bytes written.\n"
    "times: (atime_ns, mtime_ns), the access and modification times in nanoseconds\n"
    "that the file written takes before it has its place, as os.utime's ns= gives them.\n"
    "status: a list, to which (size, mtime_ns, ctime_ns, inode, device, linked) is\n"
    "appended: the status of the file written, once in its place, and whether the\n"
    "destination's name is a symbolic link (the file written is where it leads).\n"
    "\n"
    "Returns True; raises qvxml.Error, a RuntimeError, when it fails (see Error).";
constexpr char kUnpackDoc[] =
    "unpack_file($module, packed_source, unpacked_destination, /, *, notes=None, digests=None, times=None,\n"
    "            status=None)\n"
    "--\n"
    "\n"
    "Unpacks the packed file at packed_source into the XML text file at unpacked_destination.\n"
    "\n"
    "notes: a list, to which (kind, path) is appended for each encrypted section\n"
    "('encrypted'), each string that the XML reader would trim or collapse\n"
    "('whitespace'), each string holding what other XML tools refuse ('xml_text'),\n"
    "each name that other XML tools refuse ('xml_name') and each section without\n"
    "attributes or children, whose element packs back as a value ('empty_section').\n"
    "digests: a list, to which (read, written) is appended: the 128-bit XXH3 digests\n"
    "(16 bytes, canonical form) of the source's bytes as read and of the bytes written.\n"
    "times: as for pack_file.\n"
    "status: as for pack_file.\n"
    "\n"
    "Returns True; raises qvxml.Error, a RuntimeError, when it fails (see Error).";
constexpr char kPacksDoc[] =
    "packs($module, xml, /, *, previous=None, keep_types=False, notes=None)\n"
    "--\n"
    "\n"
    "Packs the XML text held by xml (bytes or any bytes-like object) and returns\n"
    "the packed file's bytes: those that pack_file writes for the same text.\n"
    "\n"
    "previous: the bytes of the packed file that these replace; keep_types and\n"
    "notes: as for pack_file. Raises qvxml.Error with pack_file's message.";
constexpr char kUnpacksDoc[] =
    "unpacks($module, packed, /, *, notes=None)\n"
    "--\n"
    "\n"
    "Unpacks the packed file held by packed (bytes or any bytes-like object) and\n"
    "returns its XML text as bytes: those that unpack_file writes for the same file.\n"
    "\n"
    "notes: as for unpack_file. Raises qvxml.Error with unpack_file's message.";

constexpr char kModuleDoc[] =
    "A QVXML library for python\n"
    "\n"
    "Converts packed QVXML files, a compact binary form of a tree of named and\n"
    "typed values, to XML text and back: pack_file and unpack_file between files,\n"
    "packs and unpacks between bytes in memory. A conversion that fails raises\n"
    "qvxml.Error, a RuntimeError whose attributes say which file and why; a file\n"
    "that cannot be read or written is also the OSError that Python raises for\n"
    "it (FileNotFoundError, PermissionError, ...).";

constexpr char kFileDigestDoc[] =
    "_file_digest($module, descriptor, /)\n"
    "--\n"
    "\n"
    "The digest, as digests= gives it, of every byte that the open file descriptor\n"
    "holds, read from its start (for the qvxml command's record of synced files).";

PyMethodDef kMethods[] = {
    {"pack_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(packFile)), METH_VARARGS | METH_KEYWORDS,
     kPackDoc},
    {"unpack_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpackFile)),
     METH_VARARGS | METH_KEYWORDS, kUnpackDoc},
    {"_file_digest", fileDigest, METH_O, kFileDigestDoc},
    {"packs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(packs)), METH_VARARGS | METH_KEYWORDS,
     kPacksDoc},
    {"unpacks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpacks)), METH_VARARGS | METH_KEYWORDS,
     kUnpacksDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "qvxml", kModuleDoc, -1, kMethods, nullptr, nullptr, nullptr, nullptr,
};

// A class's attributes that the instances of Error have, None unless set.
constexpr const char* kErrorAttributes[] = {"path",    "role",  "line",  "column",
                                            "offset", "element", "errno", "strerror"};

// Error's own __init__ is BaseException's, and FileSystemError's OSError's,
// as they would inherit them anyway: named in their dicts, they show every
// reducer of exceptions that these classes are pickled as their bases
// are (a traceback-pickling library that Dask installs, say, would
// otherwise build one with RuntimeError's __new__, which refuses).
bool setBuiltinInit(PyObject* dict, ErrorKind kind) {
    PyObject* init = PyObject_GetAttrString(kind == kError ? PyExc_BaseException : PyExc_OSError, "__init__");
    const bool set = init != nullptr && PyDict_SetItemString(dict, "__init__", init) == 0;
    Py_XDECREF(init);
    return set;
}

// The class dict of a new error class: for Error its attributes, each
// None; for FileSystemError the file name that OSError has, also None, as
// the other attributes of the instance's own, not OSError's (str() then
// gives the message alone, and a pickled error keeps them all).
PyObject* classDict(ErrorKind kind) {
    PyObject* dict = PyDict_New();
    bool made = dict != nullptr;
    if (made && kind == kError) {
        for (const char* name : kErrorAttributes) made = made && PyDict_SetItemString(dict, name, Py_None) == 0;
    }
    if (made && kind == kFileSystem) {
        for (const char* name : {"errno", "strerror", "filename"}) {
            made = made && PyDict_SetItemString(dict, name, Py_None) == 0;
        }
    }
    if (made && kind == kTypeChange) made = PyDict_SetItemString(dict, "changes", Py_None) == 0;
    if (made && (kind == kError || kind == kFileSystem)) made = setBuiltinInit(dict, kind);
    if (!made) Py_CLEAR(dict);
    return dict;
}

// The bases of each class: Error a RuntimeError, each failure of the file
// system also the OSError of Python's for it.
PyObject* classBases(ErrorKind kind) {
    static PyObject* const* const osErrors[] = {&PyExc_FileNotFoundError, &PyExc_PermissionError,
                                               &PyExc_IsADirectoryError, &PyExc_NotADirectoryError,
                                               &PyExc_FileExistsError};
    switch (kind) {
        case kError:
            return PyTuple_Pack(1, PyExc_RuntimeError);
        case kFileSystem:
            return PyTuple_Pack(2, errorClasses[kError].type, PyExc_OSError);
        case kTypeChange:
            return PyTuple_Pack(1, errorClasses[kError].type);
        default:
            return PyTuple_Pack(2, errorClasses[kFileSystem].type, *osErrors[kind - kNotFound]);
    }
}

bool makeErrorClasses() {
    for (int kind = kError; kind <= kTypeChange; ++kind) {
        ErrorClass& made = errorClasses[kind];
        if (made.type != nullptr) continue;
        const std::string name = std::string("qvxml.") + made.name;
        PyObject* bases = classBases(static_cast<ErrorKind>(kind));
        PyObject* dict = bases != nullptr ? classDict(static_cast<ErrorKind>(kind)) : nullptr;
        made.type = dict != nullptr ? PyErr_NewExceptionWithDoc(name.c_str(), made.doc, bases, dict) : nullptr;
        Py_XDECREF(bases);
        Py_XDECREF(dict);
        if (made.type == nullptr) return false;
    }
    return true;
}

bool addErrors(PyObject* module) {
    if (!makeErrorClasses()) return false;
    for (const ErrorClass& made : errorClasses) {
        if (PyModule_AddObjectRef(module, made.name, made.type) != 0) return false;
    }
    return true;
}

// The form of the temporary file beside an output, for the qvxml command's
// sweep of those that dead runs left.
bool addTemporaryName(PyObject* module) {
    const std::string prefix(QVPack::kTemporaryPrefix);
    const std::string suffix(QVPack::kTemporarySuffix);
    return PyModule_AddStringConstant(module, "_TEMPORARY_PREFIX", prefix.c_str()) == 0 &&
           PyModule_AddIntConstant(module, "_TEMPORARY_DIGITS", QVPack::kTemporaryDigits) == 0 &&
           PyModule_AddStringConstant(module, "_TEMPORARY_SUFFIX", suffix.c_str()) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_qvxml() {
    prepareExceptionState();
    QVPack::setSignalAnswer(signalHandlerRaised);
    PyObject* module = PyModule_Create2(&kModule, kApiVersion);
    if (module == nullptr) return nullptr;
    if (!addErrors(module) || !addTemporaryName(module) ||
        PyModule_AddStringConstant(module, "__version__", QVXML_VERSION) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
