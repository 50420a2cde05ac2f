// The Python module h7load: h7load's own commands (the same session, client and checks the
// program runs) on one board a call. Each call opens the port, syncs and identifies the board,
// does its work with the interpreter's lock released (so that boards on several threads work at
// once) and closes the port. A failure raises h7load.Error with h7load's message, hint and exit
// status; Ctrl-C or SIGTERM during a call stops it at its next wait on the line and raises
// KeyboardInterrupt.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "collecting_report.h"
#include "failure.h"
#include "image.h"
#include "interruption.h"
#include "operations.h"
#include "port.h"

namespace py = pybind11;

namespace h7load::python {
namespace {

// A Python exception raised by the progress callback, carried through h7load's code.
struct CallbackFailed {
  py::error_already_set error;
};

// Bytes first: the path caster would take a bytes object for a file name.
using ImageSource = std::variant<py::bytes, std::filesystem::path>;

// `base`: where a raw binary goes (the other formats carry their addresses).
Image load_image(const ImageSource& source, uint32_t base) {
  if (const auto* path = std::get_if<std::filesystem::path>(&source)) {
    return read_image(*path, base);
  }
  const std::string_view content = std::get<py::bytes>(source);
  return parse_image(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
                     "bytes", base);
}

py::dict chip_fields(const ChipIdentity& chip) {
  py::dict d;
  d["chip_id"] = chip.id;
  d["chip_text"] = chip.text;
  d["unique_id"] = py::make_tuple(chip.unique_id[0], chip.unique_id[1], chip.unique_id[2]);
  return d;
}

py::list messages_of(const CollectingReport& report) {
  py::list list;
  for (const auto& [level, text] : report.messages()) list.append(py::make_tuple(level, text));
  return list;
}

// The fields every result has, as h7load's JSON results have them: the chip once identified,
// the tool's version, the call's time and the messages shown on the way.
py::dict result_of(const CollectingReport& report) {
  py::dict d = report.chip() ? chip_fields(*report.chip()) : py::dict();
  d["version"] = H7LOAD_VERSION;
  d["elapsed_s"] = report.elapsed_s();
  d["messages"] = messages_of(report);
  return d;
}

class Board {
 public:
  Board(std::string port, uint32_t baud, std::optional<uint32_t> fast_baud, double timeout,
        double wait, uint32_t board_type, const py::bytes& enter)
      : port_(std::move(port)) {
    const std::string_view bytes = enter;
    settings_.enter.assign(bytes.begin(), bytes.end());
    settings_.baud = baud;
    settings_.fast_baud = fast_baud;
    settings_.timeout_s = timeout;
    settings_.wait_s = wait;
    settings_.board_type = board_type;
  }

  const std::string& port() const { return port_; }

  py::dict info() {
    CollectingReport report = run({}, [](Session& s) { run_info(s); });
    const BoardInfo& i = *report.info();
    py::dict d = result_of(report);
    d["protocol_revision"] = i.protocol_revision;
    d["board_type"] = i.board_type;
    d["board_revision"] = i.board_revision;
    d["area_size"] = i.area_size;
    d["external_flash_size"] = i.external_flash_size;
    d["vector_words"] =
        py::make_tuple(i.vector_words[0], i.vector_words[1], i.vector_words[2], i.vector_words[3]);
    return d;
  }

  py::dict flash(const ImageSource& source, const std::string& verify, bool reboot, bool force,
                 unsigned window, uint32_t base, const CollectingReport::Progress& progress) {
    const Image image = load_image(source, base);
    if (const auto problems = start_problems(image); !problems.empty() && !force) {
      std::string why;
      for (const auto& p : problems) why += "; " + p;
      throw Failure(ErrorCode::image_not_startable, not_startable + why,
                    "link the application for 0x08020000 with its vector table first; "
                    "force=True flashes it anyway");
    }
    const Verify how = verify_from(verify);
    CollectingReport report = run(progress, [&](Session& s) {
      run_flash(s, FlashRequest{image, reboot, how, force, window});
    });
    const Flashed& f = *report.flashed();
    py::dict d = result_of(report);
    d["file"] = f.file;
    d["format"] = std::string(format_name(f.format));
    d["up_to_date"] = f.up_to_date;
    d["bytes"] = f.bytes;
    d["crc"] = f.crc;
    d["verify"] = util::name_of(verify_names, f.verify);
    d["rebooted"] = f.rebooted;
    d["started"] = f.started;
    d["application_says"] = f.application_says;
    d["seconds"] = f.seconds;
    return d;
  }

  py::dict verify(const ImageSource& source, uint32_t base,
                  const CollectingReport::Progress& progress) {
    const Image image = load_image(source, base);
    CollectingReport report = run(progress, [&](Session& s) { run_verify(s, image); });
    const Verified& v = *report.verified();
    py::dict d = result_of(report);
    d["file"] = v.file;
    d["format"] = std::string(format_name(v.format));
    d["crc"] = v.crc;
    d["board_crc"] = v.board_crc;
    return d;
  }

  py::bytes read(uint32_t offset, std::optional<uint32_t> length,
                 const CollectingReport::Progress& progress) {
    // The commands read into a file; a private one, removed again, keeps that path the same.
    std::string name = (std::filesystem::temp_directory_path() / "h7load-read-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) throw Failure(ErrorCode::bad_argument, "read: cannot make a temporary file");
    close(fd);
    struct Remove {
      std::string path;
      ~Remove() { std::filesystem::remove(path); }
    } remove{name};
    run(progress, [&](Session& s) { run_read(s, name, offset, length); });
    std::string content;
    {
      std::ifstream in(name, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    return py::bytes(content);
  }

  py::dict erase(const CollectingReport::Progress& progress) {
    return result_of(run(progress, [](Session& s) { run_erase(s); }));
  }

  py::dict reboot() {
    CollectingReport report = run({}, [](Session& s) { run_reboot(s); });
    py::dict d = result_of(report);
    d["started"] = report.rebooted()->started;
    d["application_says"] = report.rebooted()->application_says;
    return d;
  }

 private:
  static Verify verify_from(const std::string& word) {
    for (const auto& [name, value] : verify_names) {
      if (word == name) return value;
    }
    throw py::value_error("verify must be 'crc', 'readback' or 'none', not '" + word + "'");
  }

  // Runs `work` on a fresh session with the interpreter's lock released; progress is reported
  // with it held again.
  template <class Work>
  CollectingReport run(const CollectingReport::Progress& progress, Work work) {
    std::optional<CallbackFailed> callback_error;
    CollectingReport report([&](const std::string& phase, uint64_t done, uint64_t total) {
      if (!progress) return;
      py::gil_scoped_acquire hold;
      try {
        progress(phase, done, total);
      } catch (py::error_already_set& e) {
        callback_error.emplace(CallbackFailed{std::move(e)});
        throw Failure(ErrorCode::stopped, port_ + ": stopped by the progress callback");
      }
    });
    std::optional<Failure> failure;
    int signal = 0;
    {
      py::gil_scoped_release free;
      InterruptionScope interruptions;
      try {
        Session session(open_port(port_, settings_.baud), settings_, report);
        work(session);
      } catch (const Failure& f) {
        failure = f;
      }
      signal = InterruptionScope::signal();
    }
    if (callback_error) throw std::move(callback_error->error);
    if (failure) {
      if (signal != 0 && is_interruption(*failure)) {
        PyErr_SetString(PyExc_KeyboardInterrupt, failure->what());
        throw py::error_already_set();
      }
      throw *failure;
    }
    return report;
  }

  std::string port_;
  Settings settings_;
};

}  // namespace
}  // namespace h7load::python

PYBIND11_MODULE(h7load, m) {
  using namespace h7load;
  using namespace h7load::python;
  m.doc() =
      "h7load's commands on h7boot boards: Board(port).info(), flash(), verify(), read(), "
      "erase() and reboot()";
  m.attr("protocol_revision") = protocol_revision;

  static py::exception<Failure> error(m, "Error");
  error.doc() =
      "An h7load failure: str(e) is h7load's message; e.hint what to try; e.error_code the kind of "
      "failure "
      "(h7load's JSON error_code, such as no_answer or did_not_verify); e.exit_code the exit "
      "status h7load would end with (1 the board refused, failed or did not verify, 2 a bad "
      "argument or image, 3 no port or no answer)";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const Failure& f) {
      py::object e = py::reinterpret_borrow<py::object>(error.ptr())(f.what());
      e.attr("hint") = f.hint();
      e.attr("exit_code") = static_cast<int>(f.exit());
      e.attr("error_code") = util::name_of(error_code_names, f.code());
      PyErr_SetObject(error.ptr(), e.ptr());
    }
  });

  py::class_<Board>(m, "Board", "A board reached through h7boot's bootloader on one port")
      .def(py::init<std::string, uint32_t, std::optional<uint32_t>, double, double, uint32_t,
                    const py::bytes&>(),
           py::arg("port"), py::kw_only(), py::arg("baud") = default_baud,
           py::arg("fast_baud") = std::nullopt, py::arg("timeout") = 1.0, py::arg("wait") = 0.0,
           py::arg("board_type") = default_board_type, py::arg("enter") = py::bytes(),
           "port: a serial device, pseudo-terminal or tcp:HOST:PORT; the others as h7load's "
           "options of the same names (enter: the bytes of --enter, sent before every call's "
           "sync)")
      .def_property_readonly("port", &Board::port)
      .def("info", &Board::info, "The board's and chip's identity, as a dict")
      .def("flash", &Board::flash, py::arg("image"), py::kw_only(), py::arg("verify") = "crc",
           py::arg("reboot") = true, py::arg("force") = false, py::arg("window") = max_window,
           py::arg("base") = app_base, py::arg("progress") = nullptr,
           "Flashes an image (a file's path, or its bytes) as h7load flash does; base places a "
           "raw binary; progress is called as progress(phase, done, total)")
      .def("verify", &Board::verify, py::arg("image"), py::kw_only(), py::arg("base") = app_base,
           py::arg("progress") = nullptr,
           "Compares the board's checksum with the image's; a mismatch raises Error")
      .def("read", &Board::read, py::kw_only(), py::arg("offset") = 0,
           py::arg("length") = std::nullopt, py::arg("progress") = nullptr,
           "Reads [offset, offset + length) of the firmware area (to its end by default)")
      .def("erase", &Board::erase, py::kw_only(), py::arg("progress") = nullptr,
           "Erases the firmware area; the board stays in the bootloader")
      .def("reboot", &Board::reboot, "Leaves the bootloader; says whether the application started");
}
