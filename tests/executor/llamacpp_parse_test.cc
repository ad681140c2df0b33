// The llama.cpp backend's text handling: bounded capture, the timing report and the cleaning of
// the completion.
#include <gtest/gtest.h>

#include "executor/llamacpp.h"

namespace hv::executor {
namespace {

// Feeds literal strings to the backend's text helpers and compares each result byte for byte, so
// no program is started. Larger tests are tables: each row holds an input and its wanted result,
// and the loop at the end reports the row's name on a mismatch and goes on to the next. The tests
// share one constant, the chat banner. Put in front of an output, it switches the completion
// cleaner to its chat rules, so rows with and without it show which rules depend on it. Nothing
// carries over from one test to the next.
TEST(CappedBuffer, KeepsUpToTheLimitAndAcceptsEverything) {
  CappedBuffer b{.limit = 10};
  EXPECT_EQ(b.write("hello"), 5u);
  EXPECT_FALSE(b.truncated);
  EXPECT_EQ(b.write("world"), 5u);  // exactly the limit: nothing dropped
  EXPECT_FALSE(b.truncated);
  EXPECT_EQ(b.string(), "helloworld");
  EXPECT_EQ(b.write(""), 0u);
  EXPECT_FALSE(b.truncated);
  EXPECT_EQ(b.write("!!"), 2u);
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.buf, "helloworld");
  EXPECT_EQ(b.string(), "helloworld\n…[truncated]");
}

TEST(CappedBuffer, PartialWriteAndCharacterCutAtTheLimit) {
  CappedBuffer b{.limit = 6};
  // The text is 4 + 3 + 1 = 8 bytes, and write reports all 8 although only 6 are kept. The raw
  // buffer then ends in the first two bytes of the euro sign; string() drops that incomplete
  // character before it appends the marker.
  EXPECT_EQ(b.write("abcd€x"), 8u);  // the euro sign's 3 bytes straddle the limit
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.buf, "abcd\xe2\x82");
  EXPECT_EQ(b.string(), "abcd\n…[truncated]");
}

TEST(CappedBuffer, UntruncatedTextIsReturnedAsKept) {
  CappedBuffer b{.limit = 100};
  b.write("bad \xff byte");
  EXPECT_EQ(b.string(), "bad \xff byte");
  // The text is 10 bytes, so a limit of 9 loses the final "e" and sets the truncated flag. That
  // flag is what turns on the removal of invalid bytes: with \xff gone, the spaces on both sides
  // of it meet, hence the two spaces in the result.
  CappedBuffer t{.limit = 9};
  t.write("bad \xff byte");  // truncated: stray bytes anywhere are dropped
  EXPECT_EQ(t.string(), "bad  byt\n…[truncated]");
}

TEST(Tail, LastFourHundredBytes) {
  EXPECT_EQ(tail(""), "");
  std::string s400(400, 'a');
  EXPECT_EQ(tail(s400), s400);
  // The ellipsis appears only when something was cut, and its bytes come on top of the 400 kept.
  EXPECT_EQ(tail("b" + s400), "…" + s400);
  // The cut is not moved to a character boundary: half of the é stays.
  std::string s = "é" + std::string(399, 'c');
  // The é is two bytes, c3 a9, so the string has 401 bytes and the last 400 begin with a9.
  EXPECT_EQ(tail(s), "…\xa9" + std::string(399, 'c'));
}

TEST(ParseTimings, Cases) {
  struct Case {
    const char* name;
    std::string text;
    int64_t prompt, generated;
    // Tells a report whose counts are zero or unusable from output with no report at all; in both
    // cases the counts are 0.
    bool reported;
  };
  // "prompt eval time" contains "eval time", so a prompt line must not count as a generation line
  // too: the row just under 1 MiB wants prompt 3 and generated 0. A count of zero or one too large
  // for int64_t leaves the earlier value alone, yet its line still marks the report as present. A
  // line of 1 << 20 bytes stops the scan but keeps what was read before it, here 5 runs; one byte
  // less and the scan goes on.
  const std::vector<Case> cases = {
      {"classic report",
       "common_perf_print: prompt eval time =       6.22 ms /     6 tokens (    1.04 ms per token)\n"
       "common_perf_print:        eval time =      12.28 ms /    15 runs   (    0.82 ms per token)\n",
       6, 15, true},
      {"short lines", "prompt eval time = 1 ms / 12 tokens\neval time = 2 ms / 40 runs\n", 12, 40, true},
      {"none", "load time = 3 ms\ntotal time = 5 ms / 21 tokens\n", 0, 0, false},
      {"empty", "", 0, 0, false},
      {"zero ignored, still a report", "prompt eval time = 0 ms / 0 tokens\neval time = 2 ms / 0 runs\n", 0, 0, true},
      {"later line overrides", "eval time = 1 ms / 5 runs\neval time = 1 ms / 7 runs\n", 0, 7, true},
      {"zero does not override", "eval time = 1 ms / 5 runs\neval time = 1 ms / 0 runs\n", 0, 5, true},
      {"crlf and no final newline", "prompt eval time = 1 ms / 3 tokens\r\neval time = 1 ms / 4 runs", 3, 4, true},
      {"first match in the line", "eval time = 1 ms / 9 runs / 8 tokens\n", 0, 9, true},
      {"needs the slash", "eval time = 9 tokens\n", 0, 0, true},
      {"needs eval time", "sampling time = 1 ms / 22 tokens\n", 0, 0, false},
      {"count out of range", "eval time = 1 ms / 99999999999999999999 runs\n", 0, 0, true},
      {"coloured prefix",
       "\x1b[34m0.02.971.981\x1b[0m \x1b[32mI \x1b[0mcommon_perf_print: prompt eval time = 1 ms /     6 tokens\n", 6,
       0, true},
      {"line over 1 MiB ends the scan",
       "eval time = 1 ms / 5 runs\n" + std::string(1 << 20, 'x') + "\nprompt eval time = 1 ms / 3 tokens\n", 0, 5,
       true},
      {"line just under 1 MiB is read", std::string((1 << 20) - 1, 'x') + "\nprompt eval time = 1 ms / 3 tokens\n", 3,
       0, true},
  };
  for (const Case& c : cases) {
    Timings t = parse_timings(c.text);
    EXPECT_EQ(t.prompt, c.prompt) << c.name;
    EXPECT_EQ(t.generated, c.generated) << c.name;
    EXPECT_EQ(t.reported, c.reported) << c.name;
  }
}

// The chat llama-cli's banner, as it prints it before every answer.
const std::string kBanner =
    "build      : b10361-c2fd87e\nmodel      : /m.gguf\n\navailable commands:\n"
    "  /exit or Ctrl+C     stop or exit\n  /regen              regenerate the last response\n\n\n";

TEST(CleanCompletion, Cases) {
  struct Case {
    const char* name;
    std::string out, prompt, want;
  };
  // In the first row the last "> " line goes with everything above it, the colour codes go, the
  // echoed prompt is stripped once its own outer spaces are trimmed, and the stats line cuts the
  // rest. The prompt is stripped only at the start of the answer, so "capital" in mid-sentence
  // stays. Backspaces are deleted as characters and not acted on, which is why "|" and "-" survive
  // in the spinner row. The last three rows lack the banner and keep quote, command and stats
  // lines as the model's own text.
  const std::vector<Case> cases = {
      {"colours, echo, stats and end marker",
       kBanner + "> Tell me a joke.\n\x1b[33mTell me a joke.\x1b[0m Why did the chicken cross?\r\n\r\n"
       "[ Prompt: 12.0 t/s | Generation: 3.4 t/s ]\n [end of text]\n",
       "  Tell me a joke. ", "Why did the chicken cross?"},
      {"end marker inside the answer", "The answer. [end of text]\n\n", "", "The answer."},
      {"help block up to the blank line", "logo\navailable commands:\n  /exit  stop\n  /regen again\n\nthe answer\n",
       "", "the answer"},
      {"help block without a blank line keeps all", "available commands:\n  /exit  stop\nthe answer", "",
       "available commands:\n  /exit  stop\nthe answer"},
      {"last prompt line wins over the help block", kBanner + "> first\nmiddle\n> second\n the answer\n", "",
       "the answer"},
      {"a prompt line must start a line", "x > not a prompt\nanswer", "", "x > not a prompt\nanswer"},
      {"only residue: Exiting", kBanner + "\n\nExiting...\n", "", ""},
      {"Exiting removed once", kBanner + "a Exiting...Exiting...", "", "a Exiting..."},
      {"only an end marker", " [end of text]\n", "", ""},
      {"empty", "", "p", ""},
      {"markers in order, first occurrence", "a</s>b<|im_end|>c", "", "a"},
      {"eot marker", "hello<|eot_id|>junk", "", "hello"},
      {"im_end marker", "hello <|im_end|>\n<|im_start|>user", "", "hello"},
      {"prompt not at the start stays", "The capital is Paris", "capital", "The capital is Paris"},
      {"prompt echo stripped", "  The capital of France is Paris", "The capital of France is", "Paris"},
      {"answer equal to the prompt is empty", "same", "same", ""},
      {"backspaces removed, spinner characters stay", "Loading |\b-\b \bdone", "", "Loading |- done"},
      {"stats line cuts everything after it", kBanner + "answer\n[ Prompt: 1 t/s | Generation: 2 t/s ]\n\nmore\n", "",
       "answer"},
      {"bracket line without t/s stays", kBanner + "answer\n[ Prompt: none ]\n", "", "answer\n[ Prompt: none ]"},
      {"invalid UTF-8 on a prompt line", kBanner + "> echo \xff\xfe\nanswer \xff", "", "answer \xff"},
      // Without the chat program's banner the same marks are the completion's own text.
      {"Markdown quote",
       "Here is my answer.\n\nAs the saying goes:\n> Knowledge is power.\n\nAnd that is why the sky is blue.\n", "",
       "Here is my answer.\n\nAs the saying goes:\n> Knowledge is power.\n\nAnd that is why the sky is blue."},
      {"prose naming available commands", "Intro.\navailable commands:\n\n- ls\n- cd\n", "",
       "Intro.\navailable commands:\n\n- ls\n- cd"},
      {"speed-like line and Exiting in a completion", "a\n[ Prompt: 1 t/s | Generation: 2 t/s ]\nb Exiting...", "",
       "a\n[ Prompt: 1 t/s | Generation: 2 t/s ]\nb Exiting..."},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_completion(c.out, c.prompt), c.want) << c.name;
}

// The chat llama-cli is told from the classic programs by its prompt echo or its command list.
TEST(CleanCompletion, ChatMarks) {
  struct Case {
    const char* name;
    std::string out;
    bool chat;
  };
  // A line starting with "> " does not make the output chat by itself, since an answer may quote
  // in Markdown. The words "available commands:" are not enough either: the rows that count have
  // an /exit entry on the line right below, while the last row has a blank line and "/exitus".
  const std::vector<Case> cases = {
      {"classic answer", " Paris is the capital.\n\n", false},
      {"nothing", "", false},
      {"banner and prompt echo", kBanner + "\n> The capital of France is\n answer\n", true},
      {"coloured banner", "\x1b[1mavailable commands:\x1b[0m\r\n  /exit or Ctrl+C\r\n\x1b[32m> hi\x1b[0m\nanswer", true},
      {"command list", "available commands:\n  /exit  stop\n\nanswer", true},
      {"command list without a blank line", "available commands:\n  /exit", true},
      {"\"> \" inside a line", "x > y\n", false},
      {"a quote line alone", "\n> The capital of France is\n answer\n", false},
      {"the words alone", "available commands:\n\n  /exitus\n", false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the wanted value, so a call that leaves the flag unwritten fails
    // the row, whether true or false is wanted.
    bool chat = !c.chat;
    clean_completion(c.out, "", &chat);
    EXPECT_EQ(chat, c.chat) << c.name;
  }
}

// The server's answers are never read by the chat program's rules, banner or not.
TEST(CleanServerAnswer, KeepsQuotesAndProse) {
  const std::string quote = "As the saying goes:\n> Knowledge is power.\n\nAnd that is why.";
  EXPECT_EQ(clean_server_answer(quote, ""), quote);
  // By the chat rules the "> " line would take the banner and the start of the quote with it, and
  // the stats line would cut the end. Here all of it must come back unchanged.
  EXPECT_EQ(clean_server_answer(kBanner + quote + "\n[ Prompt: 1 t/s | Generation: 2 t/s ]\nExiting...", ""),
            kBanner + quote + "\n[ Prompt: 1 t/s | Generation: 2 t/s ]\nExiting...");
  // Outer spaces are still trimmed and an end marker still cuts the text after it, as for a
  // completion.
  EXPECT_EQ(clean_server_answer(" Paris.</s>junk", ""), "Paris.");
}

}  // namespace
}  // namespace hv::executor
