"""Start-up without a configuration file on the command line and without a
default file: the listing of the working directory's files and the choice
read from standard input."""

import os
import unittest

import mvtest


def chooser_server(stdin_text):
    # The harness writes mv_serv.conf, which start-up would take by default;
    # under another name it is only offered.
    srv = mvtest.Server(args=[], stdin_text=stdin_text, start=False)
    os.rename(srv.config_path, os.path.join(srv.dir, "a.conf"))
    return srv.start()


class ChooserAtStartup(unittest.TestCase):
    def test_exit_choice_aborts(self):
        with chooser_server("x\n") as srv:
            code = srv.wait_exit()
            self.assertEqual(code, 254, srv.describe())
            self.assertIn("[CONFIG]  [0]  :  a.conf", srv.stdout())
            self.assertIn("[MAIN] Aborting at user request.", srv.stderr())

    def test_refused_word_then_number_loads_the_file(self):
        with chooser_server("y\n0\n") as srv:
            srv.wait_ready()
            srv.wait_for_log("[MAIN] Loaded config from ./a.conf")
            self.assertEqual(srv.stderr().count("[CONFIG] You have entered an invalid option."), 1, srv.describe())
            self.assertEqual(srv.stop(), 0, srv.describe())

    def test_end_of_input_starts_nothing(self):
        with chooser_server("") as srv:
            code = srv.wait_exit()
            self.assertNotEqual(code, 0, srv.describe())
            self.assertIn("[MAIN] No config file passed", srv.stderr())


if __name__ == "__main__":
    unittest.main()
