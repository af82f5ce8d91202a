"""Printing ends in files of the test command's own print service (tools/cups.sh): a probe under
Wine prints as the client does, and the job is read back from the queue's output file. Raw jobs
must arrive byte for byte; text printed through GDI (PostScript from Wine's driver) is turned into
PDF by Ghostscript and read with pdftotext, bitmaps are rendered and measured on the page.
Arguments: the Wine loader and the probe (print_probe.exe.so)."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

WINE = PROBE = None
RAW, PDF_RAW = "kvlc_raw", "kvlc_PDF_raw"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Printing(unittest.TestCase):
    def setUp(self):
        self.out = os.environ.get("KVLC_CUPS_OUT")
        if not self.out or not os.environ.get("CUPS_SERVER"):
            if os.environ.get("KVLC_TEST_COMMAND"):
                self.fail("the test command's print service is not running")
            self.skipTest("no private print service (run through tools/test.sh)")
        self.work = tempfile.mkdtemp(prefix="kvlc-print-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def probe(self, *args):
        """Runs one probe command; its exit code and standard output. What the run wrote, Wine's and
        the X library's complaints on standard error included, is kept in self.ran for failure
        messages."""
        env = dict(os.environ, WINEDEBUG="-all,err+all")
        with tempfile.TemporaryFile() as log, tempfile.TemporaryFile() as errors:
            code = subprocess.run([WINE, PROBE] + list(args), stdin=subprocess.DEVNULL, stdout=log, stderr=errors,
                                  env=env, timeout=120).returncode
            log.seek(0)
            errors.seek(0)
            out = log.read().decode("utf-8", "replace")
            self.ran = "probe %s ended with %d\n--- output:\n%s--- errors:\n%s" % (
                args, code, out, errors.read()[-4000:].decode("utf-8", "replace"))
            return code, out

    def wait_idle(self):
        """Waits by the clock (a loaded machine slows each lpstat) until no job is left."""
        deadline = time.monotonic() + 120
        jobs = ""
        while time.monotonic() < deadline:
            try:
                jobs = subprocess.run(["lpstat", "-o"], capture_output=True, text=True, timeout=30).stdout
            except subprocess.TimeoutExpired:
                jobs = "(lpstat -o did not answer)"
                continue
            if not jobs.strip():
                return
            time.sleep(0.1)
        states = subprocess.run(["lpstat", "-p"], capture_output=True, text=True, timeout=30).stdout
        self.fail("the print service did not finish its jobs in 120 s:\n%s\n%s" % (jobs, states))

    def job(self, queue, *args):
        """Runs a probe command that prints on `queue`; the job's bytes as the queue received them."""
        target = os.path.join(self.out, queue)
        if os.path.exists(target):
            os.remove(target)
        code, _ = self.probe(*args)
        self.assertEqual(code, 0, self.ran)
        self.wait_idle()
        self.assertTrue(os.path.exists(target), "no job reached %s" % queue)
        with open(target, "rb") as f:
            return f.read()

    def pdf(self, postscript):
        ps = self.file("job.ps", postscript)
        pdf = os.path.join(self.work, "job.pdf")
        subprocess.run(["gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, ps],
                       check=True)
        return pdf

    def pages_text(self, pdf):
        """The text of each page, as lists of non-empty lines."""
        text = subprocess.run(["pdftotext", "-layout", pdf, "-"], capture_output=True, text=True, check=True).stdout
        pages = text.split("\f")
        if pages and not pages[-1].strip():
            pages.pop()
        return [[line.strip() for line in page.splitlines() if line.strip()] for page in pages]

    def test_a_raw_job_arrives_byte_for_byte(self):
        data = bytes(range(256)) * 40 + b"\r\n\x00end\r"
        for letter in "ap":
            with self.subTest(letter=letter):
                path = self.file("job.bin", data)
                self.assertEqual(self.job(RAW, "raw", RAW, windows_path(path), letter), data)

    def test_a_cancelled_run_prints_nothing_and_is_no_error(self):
        target = os.path.join(self.out, RAW)
        for kind, when in (("dib", "start"), ("dib", "band"), ("text", "start")):
            with self.subTest(kind=kind, when=when):
                if os.path.exists(target):
                    os.remove(target)
                code, _ = self.probe("cancel", RAW, kind, when)
                self.assertEqual(code, 0, self.ran)
                self.wait_idle()
                self.assertFalse(os.path.exists(target), "a cancelled job was printed")

    def test_text_with_cr_lf_and_with_lf_prints_the_same_lines(self):
        lines = ["first line", "second line", "", "fourth"]
        got = []
        for end in (b"\r\n", b"\n"):
            path = self.file("text.txt", end.join(l.encode() for l in lines) + end)
            got.append(self.pages_text(self.pdf(self.job(PDF_RAW, "textfile", PDF_RAW, windows_path(path)))))
        self.assertEqual(got[0], [["first line", "second line", "fourth"]])
        self.assertEqual(got[0], got[1])

    def test_the_x_selection_prints_its_lines_on_the_default_printer(self):
        """Selection text of each type, in two blocks, as lines on the default queue's page."""
        lines = ["caf\u00e9 first", "w\u00f6rld second"]
        cases = [
            ("ANSI, LF ends", 0, "\n".join(lines).encode("cp1252")),
            ("UTF-8, CR LF ends", 1, "\r\n".join(lines).encode("utf-8")),
            ("UTF-16, stops at a NUL", 2, ("\n".join(lines) + "\0never").encode("utf-16-le")),
        ]
        for name, kind, data in cases:
            with self.subTest(name):
                path = self.file("selection.bin", data)
                job = self.job(RAW, "xsel", RAW, str(kind), windows_path(path))
                self.assertEqual(self.pages_text(self.pdf(job)), [lines])

    def test_form_feeds_start_pages_and_two_make_an_empty_one(self):
        path = self.file("pages.txt", b"page one\r\n\f\fpage three\r\n")
        pages = self.pages_text(self.pdf(self.job(PDF_RAW, "textfile", PDF_RAW, windows_path(path))))
        self.assertEqual(pages, [["page one"], [], ["page three"]])

    def test_text_on_the_cups_pdf_queue_becomes_a_pdf(self):
        queue = os.environ["KVLC_CUPS_PDF_QUEUE"]
        folder = os.path.join(self.out, "cups-pdf")
        for old in glob.glob(os.path.join(folder, "*.pdf")):
            os.remove(old)
        path = self.file("note.txt", b"through the pdf writer\n")
        code, _ = self.probe("textfile", queue, windows_path(path))
        self.assertEqual(code, 0, self.ran)
        self.wait_idle()
        made = glob.glob(os.path.join(folder, "*.pdf"))
        self.assertEqual(len(made), 1)
        self.assertEqual(self.pages_text(made[0]), [["through the pdf writer"]])

    def page_rows(self, postscript, dpi):
        """The page's size in pixels at `dpi` and, per row, the columns of its dark pixels."""
        ps = self.file("job.ps", postscript)
        pgm = os.path.join(self.work, "page.pgm")
        subprocess.run(["gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pgmraw", "-r%d" % dpi,
                        "-sOutputFile=" + pgm, ps], check=True)
        with open(pgm, "rb") as f:
            data = f.read()
        fields, at = [], 0
        while len(fields) < 4:
            while data[at:at + 1].isspace():
                at += 1
            if data[at:at + 1] == b"#":
                at = data.index(b"\n", at)
                continue
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[at:end])
            at = end
        at += 1
        width, height = int(fields[1]), int(fields[2])
        pixels = data[at:at + width * height]
        rows = [[x for x, v in enumerate(pixels[y * width:(y + 1) * width]) if v < 128] for y in range(height)]
        return width, height, rows

    def ink_box(self, postscript, dpi):
        """The page's size and the box of its dark pixels, in pixels at `dpi`."""
        width, height, rows = self.page_rows(postscript, dpi)
        inked = [y for y in range(height) if rows[y]]
        self.assertTrue(inked, "nothing was drawn")
        cols = sorted({x for row in rows for x in row})
        return width, height, (cols[0], inked[0], cols[-1] + 1, inked[-1] + 1)

    def metrics(self):
        code, text = self.probe("metrics", RAW)
        self.assertEqual(code, 0, self.ran)
        return [int(v) for v in text.split()]

    def test_bitmap_modes_place_the_image_on_the_page(self):
        horz, vert, dpi_x, dpi_y, off_x, off_y = self.metrics()
        self.assertEqual(dpi_x, dpi_y)
        dpi = dpi_x
        # (mode, bitmap width and height, scale): the device-pixel size of the printed image.
        cases = [
            ("best fit, wide", 1, 400, 100, 0, 0, (horz, horz // 4)),
            ("best fit, tall: fits the page height", 1, 100, 1000, 0, 0, (vert // 10, vert)),
            ("stretch", 2, 30, 20, 0, 0, (horz, vert)),
            ("scale", 3, 100, 50, 2, 3, (200, 150)),
        ]
        for name, mode, w, h, sx, sy, (ew, eh) in cases:
            with self.subTest(name):
                page_w, page_h, (left, top, right, bottom) = self.ink_box(
                    self.job(RAW, "dib", RAW, str(mode), str(w), str(h), str(sx), str(sy)), dpi)
                self.assertAlmostEqual(right - left, ew, delta=2)
                self.assertAlmostEqual(bottom - top, eh, delta=2)
                self.assertAlmostEqual(left, off_x, delta=2)
                self.assertAlmostEqual(top, off_y, delta=2)
                self.assertLessEqual(bottom, page_h)
                self.assertLessEqual(right, page_w)

    def test_a_banding_driver_gets_each_band_in_turn(self):
        """A driver double that bands the page in strips: the bitmap (its top half black) is drawn
        band by band; a band without graphics is skipped, a failing band stops the run and aborts
        the document, and Cancel between bands ends it quietly."""
        horz, vert, dpi, _, off_x, off_y = self.metrics()
        target = os.path.join(self.out, RAW)

        def strip(n, count):
            return (0, vert * (n - 1) // count, horz, vert * n // count)

        # (case, mode, bitmap size, script, exit code, bands drawn, NEXTBAND calls, page rows inked)
        cases = [
            ("stretched over three bands", 2, (40, 60), "ddd", 0, [1, 2, 3], 4, (0, vert // 2)),
            ("the middle band wants no graphics", 2, (40, 60), "dtd", 0, [1, 3], 4, (0, vert // 3)),
            ("best fit meets the first band only", 1, (400, 100), "dddd", 0, [1], 5, (0, horz // 8)),
            ("the second band fails", 2, (40, 60), "dfd", 9, [1, 2], 2, None),
            ("Cancel as the first band draws", 2, (40, 60), "cdd", 0, [1], 1, None),
        ]
        for name, mode, (w, h), script, exit_code, drawn, asked, inked in cases:
            with self.subTest(name):
                if os.path.exists(target):
                    os.remove(target)
                code, text = self.probe("bands", RAW, str(mode), str(w), str(h), script)
                self.assertEqual(code, exit_code, self.ran)
                lines = [line.split(" ", 6) for line in text.splitlines()]
                self.assertEqual([line[0] for line in lines if line[0] == "next"], ["next"] * asked, self.ran)
                draws = [line for line in lines if line[0] == "draw"]
                self.assertEqual([int(d[1]) for d in draws], drawn, self.ran)
                for d in draws:
                    n = int(d[1])
                    self.assertEqual(d[6], "Printing Band Number %d" % n)
                    top, bottom = strip(n, len(script))[1], strip(n, len(script))[3]
                    self.assertGreaterEqual(int(d[3]), top)
                    self.assertLessEqual(int(d[5]), bottom)
                self.wait_idle()
                if inked is None:
                    self.assertFalse(os.path.exists(target), "an unfinished document was printed")
                    continue
                self.assertTrue(os.path.exists(target), "no job reached %s" % RAW)
                with open(target, "rb") as f:
                    _, _, rows = self.page_rows(f.read(), dpi)
                first, last = inked[0] + off_y, inked[1] + off_y
                # Every row of the inked span has ink, and no other row.
                self.assertTrue(all(rows[y] for y in range(first + 2, last - 2)), "a band left a gap")
                self.assertFalse(any(rows[y] for y in range(last + 2, len(rows))), "ink below the image")
                self.assertFalse(any(rows[y] for y in range(0, max(0, first - 2))), "ink above the image")
                self.assertAlmostEqual(min(min(r) for r in rows if r), off_x, delta=2)


if __name__ == "__main__":
    WINE, PROBE = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
