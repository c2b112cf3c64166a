# The two commands: `make` sets the machine up, builds and shows the plug-in answering;
# `make check` sets up, builds and runs every test.
BUILD := build
WIN32_TREE := $(BUILD)/win32
NATIVE_TREE := $(BUILD)/native
DIST := dist
JOBS := $(shell nproc 2>/dev/null || echo 2)
# Some tests mostly wait (plug-ins that are slow or hang, held to their limits; windows; make's
# stand-ins that sleep): make check runs six more tests than there are processors at once, so
# that the processors have work while they wait. On two busy cores one tree's tests took 656 s
# so, and 702 s with two more than the processors.
CHECK_JOBS := $(shell expr $(JOBS) + 6)
CVHOST := $(WIN32_TREE)/host/cvhost.exe
# The tools the recipes run; tests/make_parallel_test.sh puts stand-ins in their place.
CMAKE := cmake
WINE_SESSION := tools/wine-session
WINE_RUN := tools/wine-run
REMOVE := rm -rf
# Every time stamp in the package comes from the last commit: from git in a checkout, from
# tools/source-date.txt in a tree that git archive wrote (tools/source-date.sh). Given in the
# environment or on the command line, it wins.
kvhush_source_date := $(shell tools/source-date.sh)
SOURCE_DATE_EPOCH ?= $(firstword $(kvhush_source_date))
export SOURCE_DATE_EPOCH
# What make does when the machine lacks a package the build needs: installs it (yes), or lists
# what is missing with the commands that install it and stops (no).
INSTALL_DEPS ?= yes
# The project's own code is built with the compilers' warnings as errors (yes), or as warnings
# only (no: for a compiler newer than Debian 12's, which may warn of more).
WERROR ?= yes
$(foreach v,INSTALL_DEPS WERROR,$(if $(filter-out yes no,$($(v)))$(filter-out 1,$(words $($(v)))),\
  $(error $(v) is yes or no, not '$($(v))')))
# How long each fuzz target runs in make check, in seconds: a whole number from 1 to 1200,
# checked when make starts rather than when the fuzz tests run, at the end of the suite.
KVHUSH_FUZZ_SECONDS ?= 20
export KVHUSH_FUZZ_SECONDS
kvhush_without_digits = $(strip $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst \
  5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$(1))))))))))))
ifneq ($(filter check,$(MAKECMDGOALS)),)
ifneq ($(words $(KVHUSH_FUZZ_SECONDS))$(call kvhush_without_digits,$(KVHUSH_FUZZ_SECONDS))$(filter 0%,$(KVHUSH_FUZZ_SECONDS)),1)
$(error KVHUSH_FUZZ_SECONDS must be a whole number of seconds from 1 to 1200, not '$(KVHUSH_FUZZ_SECONDS)')
endif
# Digits only, so safe to hand to the shell.
ifneq ($(shell test $(KVHUSH_FUZZ_SECONDS) -le 1200 && echo yes),yes)
$(error KVHUSH_FUZZ_SECONDS is at most 1200 seconds, not $(KVHUSH_FUZZ_SECONDS))
endif
endif
# make sign: the certificate, and where the signed copies go (tools/sign.sh).
SIGNED := $(DIST)/signed
export SIGN_CERT SIGN_KEY SIGN_PKCS12 SIGN_PASS_FILE SIGN_TIMESTAMP_URL
# What make sign is given is checked before anything is built (the files themselves, whose
# names may hold anything, by tools/sign.sh).
ifneq ($(filter sign,$(MAKECMDGOALS)),)
ifeq ($(SIGN_PKCS12)$(SIGN_CERT)$(SIGN_KEY),)
$(error make sign needs a certificate: make sign SIGN_CERT=cert.pem SIGN_KEY=key.pem, or make sign SIGN_PKCS12=file.p12 [SIGN_PASS_FILE=password.txt]; SIGN_TIMESTAMP_URL=... adds a time stamp)
endif
ifneq ($(SIGN_PKCS12),)
ifneq ($(SIGN_CERT)$(SIGN_KEY),)
$(error make sign: give SIGN_PKCS12, or SIGN_CERT and SIGN_KEY, not both)
endif
else ifeq ($(SIGN_KEY),)
$(error make sign: SIGN_CERT is given but SIGN_KEY is not: pass the certificate's private key too, SIGN_KEY=key.pem)
else ifeq ($(SIGN_CERT),)
$(error make sign: SIGN_KEY is given but SIGN_CERT is not: pass its certificate too, SIGN_CERT=cert.pem)
endif
endif

.PHONY: all deps build deliverables native dist sign demo check bench clean help

# With clean among other goals, -j would run clean beside them and delete what they build: the
# goals are then made one after another, in the order given, each by a make of its own.
ifneq ($(and $(filter clean,$(MAKECMDGOALS)),$(filter-out clean,$(MAKECMDGOALS))),)
kvhush_first_goal := $(firstword $(MAKECMDGOALS))
$(kvhush_first_goal):
	@for goal in $(MAKECMDGOALS); do $(MAKE) --no-print-directory $$goal || exit 1; done
$(filter-out $(kvhush_first_goal),$(MAKECMDGOALS)):
	@:
else

all: demo

deps:
	@tools/install-deps.sh $(if $(filter no,$(INSTALL_DEPS)),--check)

# The trees are configured again when WERROR changes: this file's name holds its value.
kvhush_werror_stamp := $(BUILD)/werror-$(WERROR)
kvhush_werror_option := -DKVHUSH_WERROR=$(if $(filter no,$(WERROR)),OFF,ON)
$(kvhush_werror_stamp):
	@mkdir -p $(BUILD) && rm -f $(BUILD)/werror-* && touch $@

$(WIN32_TREE)/build.ninja: $(kvhush_werror_stamp) | deps
	$(CMAKE) -S . -B $(WIN32_TREE) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake $(kvhush_werror_option)

# Two builds of one tree must never run at once, whatever -j says: each tree is built by one
# recipe at a time, and the full build waits for the build of the two shipped files.
deliverables: deps $(WIN32_TREE)/build.ninja
	@$(CMAKE) --build $(WIN32_TREE) --target kvhush setup cvhost

build: deliverables
	@$(CMAKE) --build $(WIN32_TREE)

# The platform-free routines, natively under sanitizers, with their fuzz targets.
$(NATIVE_TREE)/build.ninja: $(kvhush_werror_stamp) | deps
	$(CMAKE) -S tests/native -B $(NATIVE_TREE) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++ $(kvhush_werror_option)

native: deps $(NATIVE_TREE)/build.ninja
	@$(CMAKE) --build $(NATIVE_TREE)

# Copied under another name first, so that nothing ever reads half a file in dist/.
dist: deliverables
	@mkdir -p $(DIST)
	@for f in plugin/kvhush.CVX launcher/setup.exe host/cvhost.exe; do \
	  cp $(WIN32_TREE)/$$f $(DIST)/$${f#*/}.partial && mv $(DIST)/$${f#*/}.partial $(DIST)/$${f#*/}; \
	done
	@/usr/bin/python3 tools/package.py $(DIST) package $(WIN32_TREE)/version.txt
	@echo "dist: $$(cd $(DIST) && ls -p | grep -v / | tr '\n' ' ')"
ifeq ($(origin SOURCE_DATE_EPOCH)$(lastword $(kvhush_source_date)),filenone)
	@echo "dist: this tree is no git checkout and no git archive: the files in the zips are" \
	  "dated 1980-01-01; SOURCE_DATE_EPOCH=SECONDS gives them a date"
endif

# Signed copies of the shipped files, the zip and SHA256SUMS in dist/signed; dist/ stays as it is.
sign: dist
	@tools/sign.sh $(DIST) $(SIGNED) $(WIN32_TREE)/version.txt

demo: build dist
	@$(WINE_SESSION) sh -c '\
	  set -e; \
	  echo "== cvhost info $(DIST)/kvhush.CVX"; tools/wine-run $(CVHOST) info $(DIST)/kvhush.CVX; \
	  echo "== cvhost call $(DIST)/kvhush.CVX Kvrt-Version#"; \
	  tools/wine-run $(CVHOST) call $(DIST)/kvhush.CVX "Kvrt-Version#"; \
	  echo "== cvhost call $(DIST)/kvhush.CVX Kvrt-Pause 250"; \
	  tools/wine-run $(CVHOST) call $(DIST)/kvhush.CVX Kvrt-Pause 250; \
	  echo "== cvhost validate $(DIST)/kvhush.CVX"; \
	  tools/wine-run $(DIST)/cvhost.exe validate $(DIST)/kvhush.CVX'

# One CTest run over every tree, so the run ends with one summary line.
$(BUILD)/CTestTestfile.cmake: Makefile
	@mkdir -p $(BUILD)
	@echo 'subdirs("native" "win32")' > $@

check: build dist native $(BUILD)/CTestTestfile.cmake
	@$(WINE_SESSION) ctest --test-dir $(BUILD) --output-on-failure -j$(CHECK_JOBS)

bench: build
	@$(WINE_SESSION) sh -c '$(WINE_RUN) $(WIN32_TREE)/tests/pause_bench.exe && \
	  /usr/bin/python3 tests/validate_bench.py $(WINE_RUN) $(CVHOST) \
	    $(WIN32_TREE)/tests/echo.CVX $(WIN32_TREE)/tests/fixtures/corpus/many-functions.CVX \
	    $(WIN32_TREE)/tests/fixtures/corpus/worker-thread.CVX \
	    $(WIN32_TREE)/tests/fixtures/corpus/worker-inline.CVX && \
	  /usr/bin/python3 tests/fuzz_bench.py $(WINE_RUN) $(CVHOST) $(WIN32_TREE)/tests/echo.CVX \
	    $(WIN32_TREE)/plugin/kvhush.CVX $(WIN32_TREE)/tests/echo-crash-on-two-bytes.CVX'

clean:
	$(REMOVE) $(BUILD) $(DIST)

# Every goal of .PHONY has a line here (tests/distribution_test.py holds them to it).
kvhush_date_from = $(if $(filter file,$(origin SOURCE_DATE_EPOCH)),$(if \
  $(filter git,$(lastword $(kvhush_source_date))),the last commit (git),$(if \
  $(filter archive,$(lastword $(kvhush_source_date))),the last commit (written by git archive),no \
  commit: 1980-01-01)),the $(origin SOURCE_DATE_EPOCH))
# A value as one word of the shell, whatever it holds.
kvhush_quote = '$(subst ','\'',$(1))'
help:
	@echo "make [GOAL...] [VARIABLE=VALUE...]; goals:"
	@echo "  all           the default: build, package into dist/, and show the plug-in answering"
	@echo "                through the emulated host and passing cvhost validate"
	@echo "  deps          install what the build lacks from Debian's archive (every goal but"
	@echo "                clean and help does this first; see INSTALL_DEPS)"
	@echo "  deliverables  build the shipped files: kvhush.CVX, setup.exe, cvhost.exe"
	@echo "  build         build the Windows tree: the shipped files, the tests and their fixtures"
	@echo "  native        build the native tree: sanitizer builds and fuzz targets"
	@echo "  dist          the shipped files, the two release zips and SHA256SUMS in dist/"
	@echo "  sign          signed copies in dist/signed/ (SIGN_CERT and SIGN_KEY, or SIGN_PKCS12)"
	@echo "  demo          cvhost info, call and validate on the plug-in in dist/"
	@echo "  check         build everything and run every test"
	@echo "  bench         time the plug-in's pauses, cvhost validate and cvhost fuzz"
	@echo "  clean         remove build/ and dist/"
	@echo "  help          this text"
	@echo "variables, with their values now:"
	@echo "  INSTALL_DEPS=$(INSTALL_DEPS)  no: list what the machine lacks and stop, installing nothing"
	@echo "  WERROR=$(WERROR)  no: the compilers' warnings are not errors"
	@echo "  SOURCE_DATE_EPOCH="$(call kvhush_quote,$(SOURCE_DATE_EPOCH))"  the date of every file" \
	  "in the zips, from $(kvhush_date_from)"
	@echo "  KVHUSH_FUZZ_SECONDS="$(call kvhush_quote,$(KVHUSH_FUZZ_SECONDS))"  how long make check" \
	  "runs each fuzz target (1 to 1200)"
	@echo "  SIGN_CERT, SIGN_KEY, SIGN_PKCS12, SIGN_PASS_FILE, SIGN_TIMESTAMP_URL  for make sign"

endif
