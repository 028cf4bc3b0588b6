// qvxml: converts packed QVXML files to XML text and back.
//
//   unpack_file(packed_source, unpacked_destination, /, *, notes=None) -> True
//   pack_file(unpacked_source, packed_destination, /, *, previous=None,
//             keep_types=False, notes=None) -> True
//
// Both take two paths (str, bytes or os.PathLike, as open() does), do the
// whole conversion in the call, with the interpreter's lock released, and
// raise RuntimeError with the converter's message when it fails (a
// TypeChangeError, a RuntimeError, for the values that packing over a
// previous file would change the type of). This file only binds the
// arguments and maps errors and notes; the converters live in the core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "format/Notes.hpp"
#include "io/Files.hpp"
#include "io/FirstThread.hpp"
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

namespace {

// The C-API version the module is written against.
constexpr int kApiVersion = 1013;

// qvxml.TypeChangeError, made as the module is.
PyObject* typeChangeError = nullptr;

// Messages and paths quote names from the files, which may hold any
// bytes; bytes that are not UTF-8 appear as backslash escapes.
PyObject* textOf(const std::string& bytes) {
    return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
}

void raiseRuntimeError(const char* message) {
    PyObject* text = textOf(message);
    if (text == nullptr) return;
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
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
    std::exception_ptr failure;
    std::vector<QVPack::Note> notes;
};

// The arguments of one direction: its keyword-only arguments after the
// two paths, which take no keyword.
struct Signature {
    const char* format;
    const char* keywords[6];
};
constexpr Signature kPackSignature{"O&O&|$OpO:pack_file", {"", "", "previous", "keep_types", "notes", nullptr}};
constexpr Signature kUnpackSignature{"O&O&|$O:unpack_file", {"", "", "notes", nullptr}};

// The objects the arguments were read into, each released once, with the
// lock held, by release(), and not by a destructor: releasing one may run
// Python code, and a thread that the interpreter's end stops there is
// unwound, which no destructor may be.
struct ParsedArguments {
    PyObject* source = nullptr;
    PyObject* destination = nullptr;
    PyObject* previous = Py_None;  // borrowed; a path, or None
    PyObject* notes = Py_None;     // borrowed; a list, or None
    PyObject* previousBytes = nullptr;

    void release() {
        Py_XDECREF(source);
        Py_XDECREF(destination);
        Py_XDECREF(previousBytes);
    }
};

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
                                           &parsed.previous, &keepTypes, &parsed.notes)
             : PyArg_ParseTupleAndKeywords(args, kwargs, signature.format, keywords, PyUnicode_FSConverter,
                                           &parsed.source, PyUnicode_FSConverter, &parsed.destination, &parsed.notes);
    if (!read) return false;
    if (parsed.notes != Py_None && !PyList_Check(parsed.notes)) {
        PyErr_SetString(PyExc_TypeError, "notes must be a list or None");
        return false;
    }
    if (parsed.previous != Py_None && !PyUnicode_FSConverter(parsed.previous, &parsed.previousBytes)) return false;
    copyPath(parsed.source, call.source);
    copyPath(parsed.destination, call.destination);
    if (parsed.previousBytes != nullptr) copyPath(parsed.previousBytes, call.previous.emplace());
    call.keepTypes = keepTypes != 0;
    call.noteList = parsed.notes != Py_None ? parsed.notes : nullptr;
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

// The calls of this thread under way, the innermost last (a signal's
// handler may convert during a call). A thread that the interpreter's end
// stops as it takes the lock back is unwound past the frame that would end
// its call: what is left here is freed as the thread ends.
thread_local std::vector<std::unique_ptr<Call>> callsUnderWay;

// A new call from the arguments, with the lock held; nullptr, with the
// Python exception set, for arguments that are not two paths and those
// the direction takes, or an engine that is not known.
[[gnu::noinline]] Call* startCall(PyObject* args, PyObject* kwargs, bool pack) noexcept {
    try {
        prepareExceptionState();
        auto call = std::make_unique<Call>();
        if (!parseArguments(args, kwargs, pack, *call)) return nullptr;
        call->treeEngine = treeEngineAsked();
        // The vector kernels, the fastest unless QVXML_KERNELS, read on
        // every call, forces one.
        QVPack::chooseVectorKernel(QVPack::vectorKernelNamed(std::getenv("QVXML_KERNELS")));
        callsUnderWay.push_back(std::move(call));
        return callsUnderWay.back().get();
    } catch (const std::exception& error) {
        raiseRuntimeError(error.what());
        return nullptr;
    }
}

// Packs; over a previous file, or with notes, the packed image is checked
// and completed before it is written. A new packed file grants no more than
// its source.
template <class Converter>
void pack(Call& call) {
    const mode_t permissions = QVPack::outputPermissions(call.source);
    Converter converter(call.source);
    if (!call.previous && call.noteList == nullptr) return converter.save(call.destination, permissions);
    const QVPack::PackChecks checks{call.previous ? &*call.previous : nullptr, call.keepTypes,
                                    call.noteList != nullptr ? &call.notes : nullptr};
    const std::size_t lostTexts = converter.lostTexts();
    QVPack::writePackedFile(call.destination, QVPack::checkedImage(std::move(converter).packedImage(), checks),
                            permissions);
    call.notes.insert(call.notes.end(), lostTexts, QVPack::Note{QVPack::NoteKind::Lost, {}});
}

// Unpacks; with notes, from the source's bytes read once, which the notes
// are then taken from. A new XML file grants no more than its source.
template <class Converter>
void unpack(Call& call) {
    const mode_t permissions = QVPack::outputPermissions(call.source);
    if (call.noteList == nullptr) {
        Converter converter(call.source);
        return converter.save(call.destination, permissions);
    }
    const QVPack::ByteImage image = QVPack::readPackedImage(call.source);
    const Converter converter(QVPack::PackedBytes{image.view()});
    converter.save(call.destination, permissions);
    call.notes = QVPack::unpackNotes(image.view());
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

// Runs the call's conversion, which touches no Python object; its failure
// is kept, to be raised once the lock is held again.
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

// Raises TypeChangeError with the refusal's message and its `changes`.
void raiseTypeChanges(const QVPack::TypeChangeRefusal& refusal) {
    PyObject* message = textOf(refusal.what());
    PyObject* error = message != nullptr ? PyObject_CallFunctionObjArgs(typeChangeError, message, nullptr) : nullptr;
    PyObject* changes = error != nullptr ? changeList(refusal) : nullptr;
    if (changes != nullptr && PyObject_SetAttrString(error, "changes", changes) == 0) {
        PyErr_SetObject(typeChangeError, error);
    }
    Py_XDECREF(message);
    Py_XDECREF(error);
    Py_XDECREF(changes);
}

// The innermost call's result, with the lock held, and the call freed.
[[gnu::noinline]] PyObject* finishCall() noexcept {
    const std::unique_ptr<Call> ended = std::move(callsUnderWay.back());
    callsUnderWay.pop_back();
    // A signal's handler that raised ended the call: its exception stands.
    if (PyErr_Occurred() != nullptr) return nullptr;
    if (!ended->failure) {
        if (ended->noteList != nullptr && !appendNotes(*ended)) return nullptr;
        Py_RETURN_TRUE;
    }
    try {
        std::rethrow_exception(ended->failure);
    } catch (const QVPack::TypeChangeRefusal& refusal) {
        raiseTypeChanges(refusal);
    } catch (const std::exception& error) {
        raiseRuntimeError(error.what());
    }
    return nullptr;
}

// Converts with the interpreter's lock released, so that the process's
// other threads run meanwhile: one of them may be what feeds the FIFO the
// call reads or drains the one it writes. The interpreter's end stops a
// daemon thread that takes the lock back by unwinding it from here: this
// frame holds nothing to clean up, and the calls that do are kept out of
// it, so that no unwinder (that of another C++ run time than the C
// library's, say) has any of our code to run then.
PyObject* convert(PyObject* args, PyObject* kwargs, bool pack) {
    Call* const call = startCall(args, kwargs, pack);
    if (call == nullptr) return nullptr;
    PyThreadState* const saved = PyEval_SaveThread();
    runCall(*call, pack ? runPack : runUnpack);
    PyEval_RestoreThread(saved);
    return finishCall();
}

PyObject* packFile(PyObject*, PyObject* args, PyObject* kwargs) { return convert(args, kwargs, true); }
PyObject* unpackFile(PyObject*, PyObject* args, PyObject* kwargs) { return convert(args, kwargs, false); }

constexpr char kPackDoc[] =
    "pack_file($module, unpacked_source, packed_destination, /, *, previous=None, keep_types=False, notes=None)\n"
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
    "string ('placeholder') and each encrypted section carried over ('carried').";
constexpr char kUnpackDoc[] =
    "unpack_file($module, packed_source, unpacked_destination, /, *, notes=None)\n"
    "--\n"
    "\n"
    "Unpacks the packed file at packed_source into the XML text file at unpacked_destination.\n"
    "\n"
    "notes: a list, to which (kind, path) is appended for each encrypted section\n"
    "('encrypted'), each string that the XML reader would trim or collapse\n"
    "('whitespace'), each string holding what other XML tools refuse ('xml_text'),\n"
    "each name that other XML tools refuse ('xml_name') and each section without\n"
    "attributes or children, whose element packs back as a value ('empty_section').";

PyMethodDef kMethods[] = {
    {"pack_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(packFile)), METH_VARARGS | METH_KEYWORDS,
     kPackDoc},
    {"unpack_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpackFile)),
     METH_VARARGS | METH_KEYWORDS, kUnpackDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "qvxml", "A QVXML library for python", -1, kMethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qvxml() {
    prepareExceptionState();
    QVPack::setSignalAnswer(signalHandlerRaised);
    PyObject* module = PyModule_Create2(&kModule, kApiVersion);
    if (module == nullptr) return nullptr;
    if (typeChangeError == nullptr) {
        typeChangeError = PyErr_NewExceptionWithDoc(
            "qvxml.TypeChangeError",
            "Packing over a previous file with keep_types would change the type of values; `changes` lists "
            "them as (path, old type, new type).",
            PyExc_RuntimeError, nullptr);
    }
    if (typeChangeError == nullptr || PyModule_AddObjectRef(module, "TypeChangeError", typeChangeError) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
