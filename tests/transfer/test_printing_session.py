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
        """Runs one probe command; its exit code and standard output."""
        with tempfile.TemporaryFile() as log:
            code = subprocess.run([WINE, PROBE] + list(args), stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.DEVNULL, timeout=120).returncode
            log.seek(0)
            return code, log.read().decode("utf-8", "replace")

    def wait_idle(self):
        for _ in range(600):
            jobs = subprocess.run(["lpstat", "-o"], capture_output=True, text=True).stdout
            if not jobs.strip():
                return
            time.sleep(0.1)
        self.fail("the print service never finished its jobs")

    def job(self, queue, *args):
        """Runs a probe command that prints on `queue`; the job's bytes as the queue received them."""
        target = os.path.join(self.out, queue)
        if os.path.exists(target):
            os.remove(target)
        code, _ = self.probe(*args)
        self.assertEqual(code, 0, "probe %s failed" % (args,))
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
                self.assertEqual(code, 0)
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
        self.assertEqual(code, 0)
        self.wait_idle()
        made = glob.glob(os.path.join(folder, "*.pdf"))
        self.assertEqual(len(made), 1)
        self.assertEqual(self.pages_text(made[0]), [["through the pdf writer"]])

    def ink_box(self, postscript, dpi):
        """The page's size and the box of its dark pixels, in pixels at `dpi`."""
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
        rows = [y for y in range(height) if min(pixels[y * width:(y + 1) * width]) < 128]
        self.assertTrue(rows, "nothing was drawn")
        cols = [x for x in range(width) if min(pixels[x::width]) < 128]
        return width, height, (cols[0], rows[0], cols[-1] + 1, rows[-1] + 1)

    def test_bitmap_modes_place_the_image_on_the_page(self):
        code, text = self.probe("metrics", RAW)
        self.assertEqual(code, 0)
        horz, vert, dpi_x, dpi_y, off_x, off_y = (int(v) for v in text.split())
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


if __name__ == "__main__":
    WINE, PROBE = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main()
