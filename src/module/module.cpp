// qvxml: converts packed QVXML files to XML text and back.
//
//   unpack_file(packed_source, unpacked_destination) -> True
//   pack_file(unpacked_source, packed_destination, *, notes=None) -> True
//
// Both take two paths (str, bytes or os.PathLike, as open() does), do the
// whole conversion in the call, with the interpreter's lock released, and
// raise RuntimeError with the converter's message when it fails. pack_file
// appends to `notes`, a list, one ("lost", None) for each text that will
// not come back as written. This file only binds the arguments and maps
// errors; the converters live in the core.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "format/Files.hpp"
#include "format/StackRoom.hpp"
#include "reader/QVXMLReader.hpp"
#include "reader/QVXMLStreamReader.hpp"
#include "writer/QVXMLStreamWriter.hpp"
#include "writer/QVXMLWriter.hpp"

namespace {

// The C-API version the module is written against.
constexpr int kApiVersion = 1013;

// Messages quote names from the files, which may hold any bytes; bytes
// that are not UTF-8 appear as backslash escapes.
void raiseRuntimeError(const char* message) {
    PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace");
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
// asks for the tree engine, the reference the tests hold it to.
bool treeEngineAsked() {
    const char* engine = std::getenv("QVXML_ENGINE");
    if (engine == nullptr || *engine == '\0' || std::strcmp(engine, "stream") == 0) return false;
    if (std::strcmp(engine, "tree") == 0) return true;
    throw std::runtime_error("QVXML_ENGINE is '" + std::string(engine) + "'; it may be tree or stream");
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

// The two paths as the file system's own bytes: a str is encoded as
// os.fsencode does (surrogate escapes give back a name's undecodable
// bytes), bytes pass unchanged and os.PathLike goes through its
// __fspath__; a path with an embedded zero byte raises ValueError. The
// objects are released here, with the lock held, and not by a destructor:
// releasing one may run Python code, and a thread that the interpreter's
// end stops there is unwound, which no destructor may be.
bool parsePaths(PyObject* args, std::string& source, std::string& destination) {
    PyObject* sourceBytes = nullptr;
    PyObject* destinationBytes = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&", PyUnicode_FSConverter, &sourceBytes, PyUnicode_FSConverter,
                          &destinationBytes)) {
        return false;
    }
    try {
        copyPath(sourceBytes, source);
        copyPath(destinationBytes, destination);
    } catch (...) {
        Py_DECREF(sourceBytes);
        Py_DECREF(destinationBytes);
        throw;
    }
    Py_DECREF(sourceBytes);
    Py_DECREF(destinationBytes);
    return true;
}

// One call: its paths, its engine, the list its notes go to (borrowed:
// the call's arguments hold it) and what its conversion tells, and the
// failure that ended its conversion, if any.
struct Call {
    std::string source;
    std::string destination;
    bool treeEngine = false;
    PyObject* notes = nullptr;
    std::size_t lostTexts = 0;
    std::exception_ptr failure;
};

// The texts a packing converter counts that will not come back as
// written; an unpacking one counts none.
template <class Converter>
std::size_t lostTextsOf(const Converter&) {
    return 0;
}
std::size_t lostTextsOf(const QVPack::QVXMLWriter& writer) { return writer.lostTexts(); }
std::size_t lostTextsOf(const QVPack::QVXMLStreamWriter& writer) { return writer.lostTexts(); }

template <class Converter>
void convertWith(Call& call) {
    Converter converter(call.source);
    converter.save(call.destination);
    call.lostTexts = lostTextsOf(converter);
}

// pack_file's keyword: `notes`, a list or None.
bool parseNotes(PyObject* kwargs, PyObject*& notes) {
    static const char* keywords[] = {"notes", nullptr};
    PyObject* given = Py_None;
    PyObject* const noPositionals = PyTuple_New(0);
    if (noPositionals == nullptr) return false;
    const int parsed = PyArg_ParseTupleAndKeywords(noPositionals, kwargs, "|$O:pack_file",
                                                   const_cast<char**>(keywords), &given);
    Py_DECREF(noPositionals);
    if (parsed == 0) return false;
    if (given == Py_None) return true;
    if (!PyList_Check(given)) {
        PyErr_SetString(PyExc_TypeError, "notes must be a list or None");
        return false;
    }
    notes = given;
    return true;
}

// Appends one ("lost", None) to the call's notes for each lost text.
bool appendNotes(const Call& call) {
    if (call.notes == nullptr || call.lostTexts == 0) return true;
    PyObject* const note = Py_BuildValue("(sO)", "lost", Py_None);
    if (note == nullptr) return false;
    bool appended = true;
    for (std::size_t i = 0; appended && i < call.lostTexts; ++i) appended = PyList_Append(call.notes, note) == 0;
    Py_DECREF(note);
    return appended;
}

// The calls of this thread under way, the innermost last (a signal's
// handler may convert during a call). A thread that the interpreter's end
// stops as it takes the lock back is unwound past the frame that would end
// its call: what is left here is freed as the thread ends.
thread_local std::vector<std::unique_ptr<Call>> callsUnderWay;

// A new call from the arguments, with the lock held; nullptr, with the
// Python exception set, for arguments that are not two paths (and
// pack_file's keyword) or an engine that is not known.
[[gnu::noinline]] Call* startCall(PyObject* args, PyObject* kwargs) noexcept {
    try {
        prepareExceptionState();
        auto call = std::make_unique<Call>();
        if (kwargs != nullptr && !parseNotes(kwargs, call->notes)) return nullptr;
        if (!parsePaths(args, call->source, call->destination)) return nullptr;
        call->treeEngine = treeEngineAsked();
        callsUnderWay.push_back(std::move(call));
        return callsUnderWay.back().get();
    } catch (const std::exception& error) {
        raiseRuntimeError(error.what());
        return nullptr;
    }
}

// Runs the call's conversion, which touches no Python object; its failure
// is kept, to be raised once the lock is held again.
template <class TreeConverter, class StreamConverter>
[[gnu::noinline]] void runCall(Call& call) noexcept {
    try {
        if (call.treeEngine) {
            convertWith<TreeConverter>(call);
        } else {
            convertWith<StreamConverter>(call);
        }
    } catch (...) {
        call.failure = std::current_exception();
    }
}

// The innermost call's result, with the lock held, and the call freed.
[[gnu::noinline]] PyObject* finishCall() noexcept {
    const std::unique_ptr<Call> ended = std::move(callsUnderWay.back());
    callsUnderWay.pop_back();
    // A signal's handler that raised ended the call: its exception stands.
    if (PyErr_Occurred() != nullptr) return nullptr;
    if (!ended->failure) {
        if (!appendNotes(*ended)) return nullptr;
        Py_RETURN_TRUE;
    }
    try {
        std::rethrow_exception(ended->failure);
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
template <class TreeConverter, class StreamConverter>
PyObject* convert(PyObject* args, PyObject* kwargs = nullptr) {
    Call* const call = startCall(args, kwargs);
    if (call == nullptr) return nullptr;
    PyThreadState* const saved = PyEval_SaveThread();
    runCall<TreeConverter, StreamConverter>(*call);
    PyEval_RestoreThread(saved);
    return finishCall();
}

PyObject* packFile(PyObject*, PyObject* args, PyObject* kwargs) {
    return convert<QVPack::QVXMLWriter, QVPack::QVXMLStreamWriter>(args, kwargs);
}
PyObject* unpackFile(PyObject*, PyObject* args) {
    return convert<QVPack::QVXMLReader, QVPack::QVXMLStreamReader>(args);
}

PyMethodDef kMethods[] = {
    {"pack_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(packFile)), METH_VARARGS | METH_KEYWORDS,
     "pack_file(unpacked_source, packed_destination, *, notes=None)"},
    {"unpack_file", unpackFile, METH_VARARGS, "unpack_file(packed_source, unpacked_destination)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "qvxml", "A QVXML library for python", -1, kMethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qvxml() {
    prepareExceptionState();
    QVPack::setSignalAnswer(signalHandlerRaised);
    return PyModule_Create2(&kModule, kApiVersion);
}
