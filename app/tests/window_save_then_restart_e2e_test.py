#!/usr/bin/env python3
"""A save in the middle of a session played again, then a restart, end to end: the window opens a
record with restarts scheduled (Ctrl+O), saves what was heard after the first of them (Ctrl+S:
the export composes that restart again for itself), then Рестарт is clicked before the second.
The window's record of the run, rendered by flumbarra-render --session, is what was heard: the
restart composed after the export is the piece a replay of the record composes.

Usage: window_save_then_restart_e2e_test.py FLUMBARRA X11_HELPER FLUMBARRA_RENDER AUDIO_TESTS_DIR
ARTIFACTS_DIR. Exits 77 (skipped) when a tool it needs is not installed.
"""
import json
import os
import sys
import unittest

# The window's end-to-end helpers (private X server, private PulseAudio, the file dialogs, the
# comparison of what was heard with a record's render) read the same command line.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_e2e_test as e2e  # noqa: E402

RATE, TICK_FRAMES = e2e.RATE, 1837
FIRST_TICK, SECOND_TICK = 60, 2400   # about 2.5 s and 100 s into the opened session


class SaveThenRestartWhileASessionPlaysAgain(e2e.WindowKeepsSessions):
    def test_a_restart_after_a_save_is_the_piece_the_record_replays(self):
        opened = os.path.join(self.dir.name, "scheduled.json")
        with open(opened, "w") as f:
            json.dump({"version": 1, "program": "flumbarra 0.1.0", "seed_text": "42", "seed": 42,
                       "settings": {"harmonics": [5, 3, 2], "chorus": 3},
                       "restarts": [{"tick": FIRST_TICK, "harmonics": [1, 2, 3], "chorus": 2},
                                    {"tick": SECOND_TICK, "harmonics": [7, 3, 5], "chorus": 1}],
                       "frames": 200 * RATE}, f)
        session = e2e.WindowSession(self, self.x, self.processes)
        session.answer_prompt("7")
        window = session.main_window()
        app = session.process
        e2e.wait_for(lambda: self.heard_seconds() > 1.0, "music of seed 7", timeout=30, alive=app)

        # A click on an empty part makes the window the active one, where its shortcuts work.
        self.x.run("xdotool", "mousemove", "--window", str(window), "120", "250", "click", "1")
        self.x.run("xdotool", "key", "ctrl+o")
        self.answer_file_dialog(app, "Открыть сеанс", opened)
        e2e.wait_for(lambda: len(self.records()) == 2, "the record of the session played again", alive=app)
        opened_at = self.heard_seconds()
        first_heard = opened_at + FIRST_TICK * TICK_FRAMES / RATE + 1.0
        e2e.wait_for(lambda: self.heard_seconds() > first_heard, "the first scheduled restart heard", timeout=30,
                     alive=app)
        record = self.records()[1]

        def restarts_recorded():
            with open(record) as f:
                return len(json.load(f)["restarts"])
        e2e.wait_for(lambda: restarts_recorded() == 1, "the first scheduled restart in the record", timeout=10,
                     alive=app)

        saved = os.path.join(self.dir.name, "heard.flac")
        self.x.run("xdotool", "mousemove", "--window", str(window), "120", "250", "click", "1")
        self.x.run("xdotool", "key", "ctrl+s")
        self.answer_file_dialog(app, "Сохранить услышанное", saved)
        e2e.wait_for(lambda: os.path.exists(saved), "the saved file", timeout=60, alive=app)

        clicked_at = self.heard_seconds()
        self.assertLess(clicked_at - opened_at, SECOND_TICK * TICK_FRAMES / RATE - 10,
                        "the second scheduled restart came before the click")
        self.x.run("xdotool", "mousemove", "--window", str(window), *map(str, e2e.BUTTON1_CENTRE), "click", "1")
        e2e.wait_for(lambda: self.heard_seconds() > clicked_at + 2.0, "2 s after the restart", timeout=30, alive=app)
        status, err = session.close_and_wait(window)
        self.assertEqual((status, err), (0, ""))

        with open(record) as f:
            restarts = json.load(f)["restarts"]
        e2e.note("the record of the session played again and saved: restarts %s" % restarts)
        self.assertEqual(len(restarts), 2, restarts)
        self.assertEqual(restarts[1]["superseded"], [{"harmonics": [7, 3, 5], "chorus": 1}])
        # Every frame heard after the click is the record's render, up to the close.
        self.assert_heard_is_the_render(record)


if __name__ == "__main__":
    os.makedirs(e2e.ARTIFACTS, exist_ok=True)
    suite = unittest.TestSuite()
    suite.addTest(SaveThenRestartWhileASessionPlaysAgain("test_a_restart_after_a_save_is_the_piece_the_record_replays"))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
