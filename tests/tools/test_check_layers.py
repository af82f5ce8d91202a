"""The layer check (tools/check_layers.py) on small source trees."""
import importlib.util
import os
import shutil
import tempfile
import unittest

_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check_layers.py")
_spec = importlib.util.spec_from_file_location("check_layers", _PATH)
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)

LAYERS = [("foundation", "platform"), ("protocol",), ("render", "glx"), ("display",)]


class CheckLayersTest(unittest.TestCase):
    def tree(self, files):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top)
        for path, text in files.items():
            os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(top, path), "w") as f:
                f.write(text)
        return top

    def test_includes_that_hold(self):
        src = self.tree({
            "display/Window.cpp": '#include "display/Window.h"\n#include "protocol/Packet.h"\n'
                                  '#include "foundation/util/Log.h"\n',
            "render/Pict.cpp": '#include "glx/Ctx.h"\n#include <openssl/ssl.h>\n'
                               '#include "../../resources/resource.h"\n',
            "glx/Ctx.cpp": '#  include "render/Pict.h"\n',
            "foundation/util/Log.cpp": '#include "platform/WideCrt.h"\n',
            "platform/WideCrt.cpp": '#include "foundation/util/Log.h"\n',
            "display/notes.txt": '#include "display/Window.h"\n',
        })
        self.assertEqual(check_layers.check(src, LAYERS, ""), [])

    def test_upward_include_names_file_and_line(self):
        src = self.tree({
            "protocol/session/Batch.cpp": '// one\n#include "protocol/Packet.h"\n#include <display/Window.h>\n',
            "foundation/Net.h": '#include "render/Pict.h"\n',
        })
        errors = check_layers.check(src, LAYERS, "")
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(errors[0].startswith(os.path.join(src, "foundation/Net.h") + ":1: foundation includes render/Pict.h"))
        self.assertTrue(errors[1].startswith(os.path.join(src, "protocol/session/Batch.cpp") + ":3: protocol includes"))

    def test_exceptions_pass_only_while_they_occur(self):
        src = self.tree({"protocol/Batch.cpp": '#include "display/Window.h"\n'})
        listed = "# protocol -> display\nprotocol/Batch.cpp  display/Window.h\n"
        self.assertEqual(check_layers.check(src, LAYERS, listed), [])
        stale = listed + "protocol/Gone.cpp  display/Window.h\n"
        errors = check_layers.check(src, LAYERS, stale)
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("'protocol/Gone.cpp  display/Window.h' no longer occurs", errors[0])

    def test_folder_in_no_layer_fails(self):
        src = self.tree({"extras/Thing.cpp": '#include "display/Window.h"\n'})
        errors = check_layers.check(src, LAYERS, "")
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("extras: a folder in no layer", errors[0])


if __name__ == "__main__":
    unittest.main()
