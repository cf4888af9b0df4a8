#!/usr/bin/perl
# Writes help2man's include file for tarnel-cli's manual page from the program's own --help texts, so
# that the page holds every command's options, rules, examples and exit codes, and never falls behind:
#
#   perl man_sections.pl PROGRAM OUTPUT
#
# help2man makes the page's top from `PROGRAM --help`; this file gives it the examples one to a line, the
# exit codes as a section of their own, and a section per command made from `PROGRAM COMMAND --help`.
use strict;
use warnings;

my ($program, $output) = @ARGV;
die "usage: man_sections.pl PROGRAM OUTPUT\n" unless defined $output;

sub help {
    my @args = @_;
    open(my $pipe, '-|', $program, @args, '--help') or die "$program: $!\n";
    local $/;
    my $text = <$pipe>;
    close($pipe) or die "$program @args --help failed\n";
    return $text;
}

# Text as roff takes it: backslashes and hyphens escaped; a line that roff or help2man would take as a
# request or a section of the include file starts with a zero-width character.
sub roff {
    my ($text) = @_;
    $text =~ s/\\/\\e/g;
    $text =~ s/-/\\-/g;
    $text =~ s/^([.'\[\/])/\\&$1/;
    return $text;
}

# The blocks of a help text: [heading, lines] in order; the text before the first heading has none.
sub blocks {
    my ($text) = @_;
    my @blocks = ([undef, []]);
    for my $line (split /\n/, $text) {
        if ($line =~ /^(\S[^:]*):$/) {
            push @blocks, [$1, []];
        } else {
            push @{$blocks[-1][1]}, $line;
        }
    }
    return @blocks;
}

# "  -x, --long <v>   text" entries, or "  0    text" exit codes: a term, then its text over one or more
# lines; anything after a blank line is prose.
sub entries {
    my ($lines, $pattern) = @_;
    my $out = '';
    my @prose;
    my $inProse = 0;
    for my $line (@$lines) {
        if ($inProse) {
            push @prose, $line;
        } elsif ($line =~ $pattern) {
            $out .= ".TP\n" . roff($1) . "\n" . (defined $2 ? roff($2) . "\n" : "");
        } elsif ($line =~ /^\s+(\S.*)$/) {
            $out .= roff($1) . "\n";
        } elsif ($line =~ /^\s*$/) {
            $inProse = 1 if $out ne '';
        } else {
            push @prose, $line;
            $inProse = 1;
        }
    }
    return $out . prose(\@prose);
}

# Paragraphs, filled; a blank line between two.
sub prose {
    my ($lines) = @_;
    my $out = '';
    my @paragraph;
    for my $line (@$lines, '') {
        if ($line =~ /^\s*$/) {
            $out .= ".PP\n" . join("\n", map { roff($_) } @paragraph) . "\n" if @paragraph;
            @paragraph = ();
        } else {
            $line =~ s/^\s+//;
            push @paragraph, $line;
        }
    }
    return $out;
}

# Example command lines, one to a line, then any prose after them.
sub examples {
    my ($lines) = @_;
    my @commands;
    my @rest;
    for my $line (@$lines) {
        if (!@rest && $line =~ /^\s+(\S.*)$/) {
            push @commands, $1;
        } elsif (@commands || $line !~ /^\s*$/) {
            push @rest, $line;
        }
    }
    my $out = '';
    $out .= ".PP\n.nf\n" . join("\n", map { roff($_) } @commands) . "\n.fi\n" if @commands;
    return $out . prose(\@rest);
}

my $option = qr/^\s{2}(-\S.*?)(?:\s{2,}(\S.*))?$/;
my $code = qr/^\s{2}(\d+)\s{2,}(\S.*)$/;

my %general = map { defined $_->[0] ? ($_->[0] => $_->[1]) : () } blocks(help());
my $h2m = "[=EXAMPLES]\n" . examples($general{'Examples'} // []);
$h2m .= "\n[EXIT STATUS]\n" . entries($general{'Exit codes'} // [], $code);

for my $command (qw(identify update batch report)) {
    my $text = help($command);
    my @parts = blocks($text);
    my ($usage, @description) = @{$parts[0][1]};
    $usage =~ s/^Usage:\s*//;
    $h2m .= "\n[COMMAND: " . uc($command) . "]\n";
    $h2m .= ".PP\n.B " . roff($usage) . "\n";
    $h2m .= prose(\@description);
    for my $part (@parts[1 .. $#parts]) {
        my ($heading, $lines) = @$part;
        $h2m .= ".SS \"" . roff($heading) . "\"\n";
        if ($heading eq 'Options' || $heading eq 'Arguments') {
            # An option's text may begin on its own line, under a long option.
            my @joined;
            for my $line (@$lines) {
                if (@joined && $joined[-1] =~ /^\s{2}-\S.*\S$/ && $joined[-1] !~ /\s{2,}\S/ && $line =~ /^\s{6,}\S/) {
                    $joined[-1] .= '  ' . ($line =~ s/^\s+//r);
                } else {
                    push @joined, $line;
                }
            }
            $h2m .= entries(\@joined, $heading eq 'Arguments' ? qr/^\s{2}(\S+)\s{2,}(\S.*)$/ : $option);
        } elsif ($heading eq 'Examples') {
            $h2m .= examples($lines);
        } elsif ($heading eq 'Exit codes') {
            $h2m .= entries($lines, $code);
        } else {
            $h2m .= prose($lines);
        }
    }
}

open(my $file, '>', $output) or die "$output: $!\n";
print $file $h2m;
close($file) or die "$output: $!\n";
