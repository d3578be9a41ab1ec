#!/usr/bin/env perl
# Runs the examples of the README and of docs/ as a reader would, and compares what they print
# with what the text shows.
#
#   tests/docs/check-examples.pl ROOT [--build DIR] [FILE.md ...]   (default: README.md docs/*.md)
#
# An example is a fenced block whose first line starts with "$ ": each "$ " line is a command,
# the lines up to the next one what it prints (stdout and stderr together).  The commands of a
# block run one after another in one shell, so "$ echo $?" sees the command before; each block
# runs in a fresh folder that holds a link to every entry of the clone's root, so that it runs
# "from the root" and the files it writes are its own; with --build, its "build" is DIR (the
# build under test) instead of ROOT/build.
#
# In the text, a line "..." matches any number of lines (an indented "  ..." too).  Before the
# comparison both sides lose what differs from one build or run to the next: times and rates,
# time stamps, the machine's addresses, the folder the block ran in.
#
# A comment on the line before a block says how to treat it:
#   <!-- example: not run (REASON) -->     shown only: Windows, Wine, a command that never ends
#   <!-- example: needs PROGRAM -->         run only where PROGRAM is installed
#
# Exit status: 0 when every example printed what the text shows; 1 otherwise, with a diff.
use strict;
use warnings;
use Cwd qw(abs_path);
use File::Temp qw(tempdir);

my $root = abs_path(shift @ARGV // die "usage: check-examples.pl ROOT [--build DIR] [FILE.md ...]\n");
my $build = "$root/build";
if (@ARGV >= 2 && $ARGV[0] eq "--build") {
    shift @ARGV;
    $build = abs_path(shift @ARGV);
}
my @files = @ARGV ? @ARGV : ("README.md", sort glob("$root/docs/*.md"));
my $timeout = 120;      # seconds per block

sub examples_of {
    my ($path) = @_;
    open my $in, '<', $path or die "cannot read $path: $!\n";
    my @lines = <$in>;
    close $in;
    chomp @lines;
    my (@blocks, $note);
    for (my $i = 0; $i < @lines; $i++) {
        if ($lines[$i] =~ /^<!--\s*example:\s*(.*?)\s*-->\s*$/) {
            $note = $1;
            next;
        }
        if ($lines[$i] =~ /^```/) {
            my $start = $i + 1;
            my @body;
            for ($i++; $i < @lines && $lines[$i] !~ /^```/; $i++) {
                push @body, [ $i + 1, $lines[$i] ];
            }
            push @blocks, { line => $start, body => \@body, note => $note // "" }
                if @body && $body[0][1] =~ /^\$ /;
        }
        $note = undef if $lines[$i] =~ /\S/;
    }
    return @blocks;
}

# Commands and the lines each should print.
sub sessions_of {
    my ($body) = @_;
    my @sessions;
    for my $numbered (@$body) {
        my ($number, $line) = @$numbered;
        if ($line =~ /^\$ (.*)$/) {
            push @sessions, { command => $1, line => $number, expected => [] };
        } else {
            push @{ $sessions[-1]{expected} }, $line;
        }
    }
    # A blank line before the next command separates sessions in the text only.
    for my $s (@sessions) {
        pop @{ $s->{expected} } while @{ $s->{expected} } && $s->{expected}[-1] eq "";
    }
    return @sessions;
}

sub normalise {
    my ($line, $dir) = @_;
    $line =~ s/\Q$dir\E/<dir>/g if defined $dir;
    $line =~ s/\s+$//;
    $line =~ s/\b\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\b/<time>/g;         # trace time stamps
    $line =~ s/\b\d+\.\d{6}\b/<time>/g;                                      # capture times
    $line =~ s/\b\d+(\.\d+)?\s*(s|ms|µs|us|KiB\/s|MiB\/s|MB\/s)(?![\w\/])/<n $2>/g;
    $line =~ s/\b\d+:\d\d left\b/<n> left/g;
    $line =~ s/\b[0-9a-f]{8}\b/<addr>/g if $line =~ /\b(is|at|address|FDO|PDO)\b/;
    return $line;
}

# Whether the printed lines match the expected ones, "..." matching any run of lines.
sub matches {
    my ($expected, $actual, $e, $a) = @_;
    ($e, $a) = (0, 0) unless defined $e;
    while ($e < @$expected) {
        if ($expected->[$e] =~ /^\s*\.\.\.\s*$/) {
            for (my $skip = $a; $skip <= @$actual; $skip++) {
                return 1 if matches($expected, $actual, $e + 1, $skip);
            }
            return 0;
        }
        return 0 if $a >= @$actual || $expected->[$e] ne $actual->[$a];
        ($e, $a) = ($e + 1, $a + 1);
    }
    return $a == @$actual;
}

sub run_block {
    my (@sessions) = @_;
    my $dir = tempdir("docs-example-XXXXXX", TMPDIR => 1, CLEANUP => 1);
    opendir my $top, $root or die "cannot list $root: $!\n";
    for my $entry (readdir $top) {
        next if $entry eq "." || $entry eq ".." || $entry eq ".git";
        next if $entry eq "build";
        symlink "$root/$entry", "$dir/$entry" or die "cannot link $entry: $!\n";
    }
    closedir $top;
    symlink $build, "$dir/build" or die "cannot link build: $!\n";
    my $marker = "\x{1}example-" . $$ . "\x{1}";
    # The marker's printf must not become the status that "$ echo $?" shows.
    my $script = "status=0\n";
    for my $i (0 .. $#sessions) {
        $script .= "printf '%s\\n' '$marker$i'\n(exit \$status)\n$sessions[$i]{command}\nstatus=\$?\n";
    }
    $script .= "printf '%s\\n' '${marker}end'\n";
    open my $sh, '>', "$dir/.example.sh" or die;
    print $sh $script;
    close $sh;
    my $output = `cd '$dir' && timeout $timeout bash .example.sh 2>&1 </dev/null`;
    my @printed = ([]);
    my $ended = 0;
    for my $line (split /\n/, $output, -1) {
        if ($line =~ /^\Q$marker\E(\d+|end)$/) {
            $ended = 1 if $1 eq "end";
            push @printed, [] unless $1 eq "0" || $ended;
            next;
        }
        # tshark's note when it runs as root, which a reader's own account does not show.
        next if $line =~ /^Running as user "root" and group "root"\. This could be dangerous\.$/;
        push @{ $printed[-1] }, normalise($line, $dir);
    }
    pop @{ $printed[-1] } while @{ $printed[-1] } && $printed[-1][-1] eq "";
    return ($ended, $dir, @printed);
}

my ($checked, $skipped, @failures) = (0, 0);
for my $file (@files) {
    my $path = $file =~ m{^/} ? $file : "$root/$file";
    (my $name = $path) =~ s{^\Q$root\E/}{};
    for my $block (examples_of($path)) {
        my $where = "$name:$block->{line}";
        if ($block->{note} =~ /^not run\b/) {
            $skipped++;
            next;
        }
        if ($block->{note} =~ /^needs\s+(\S+)/ && system("command -v '$1' >/dev/null 2>&1") != 0) {
            print "skipped $where: needs $1\n";
            $skipped++;
            next;
        }
        my @sessions = sessions_of($block->{body});
        my ($ended, $dir, @printed) = run_block(@sessions);
        $checked++;
        if (!$ended) {
            push @failures, "$where: the block did not finish within $timeout s";
            next;
        }
        for my $i (0 .. $#sessions) {
            my @expected = map { normalise($_) } @{ $sessions[$i]{expected} };
            my @actual = @{ $printed[$i] // [] };
            pop @actual while @actual && $actual[-1] eq "";
            next if matches(\@expected, \@actual);
            push @failures, "$name:$sessions[$i]{line}: \$ $sessions[$i]{command}\n" .
                "  the text shows:\n" . join("", map { "    $_\n" } @expected) .
                "  it printed:\n" . join("", map { "    $_\n" } @actual);
        }
    }
}

print "$_\n" for @failures;
printf "%d example blocks run, %d not run, %d failed\n", $checked, $skipped, scalar @failures;
exit(@failures ? 1 : 0);
