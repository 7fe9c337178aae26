"""Rules over the prebuilt Trelvox tools.

trelvox_import(name, scene, data, args): the scene file into the source model <name>.src.
trelvox_prepare(name, src, config, binary, optimize, quiet, threads): a source model into the model tree
<name>/ (a directory output: the runtime files are named after the models inside the source),
the master file <name>.mdl and the log <name>.log.

The tools come from the repository @trelvox_tools (see tools.BUILD); the attribute `tool`
names another one.
"""

def _import_impl(ctx):
    out = ctx.actions.declare_file(ctx.label.name + ".src")
    args = ctx.actions.args()
    args.add(ctx.file.scene)
    args.add(out)
    args.add_all(ctx.attr.args)
    ctx.actions.run(
        executable = ctx.executable.tool,
        arguments = [args],
        inputs = [ctx.file.scene] + ctx.files.data,
        outputs = [out],
        mnemonic = "TrelvoxImport",
        progress_message = "Importing %s" % ctx.label,
    )
    return [DefaultInfo(files = depset([out]))]

trelvox_import = rule(
    implementation = _import_impl,
    attrs = {
        "scene": attr.label(allow_single_file = True, mandatory = True),
        "data": attr.label_list(allow_files = True, doc = "files the scene refers to (materials, textures)"),
        "args": attr.string_list(doc = "trelvox-import options, e.g. [\"--frames\", \"8\"]"),
        "tool": attr.label(
            default = "@trelvox_tools//:trelvox-import",
            allow_single_file = True,
            executable = True,
            cfg = "exec",
        ),
    },
)

def _prepare_impl(ctx):
    # the model base <name>.mdl puts the model files below <name>/
    tree = ctx.actions.declare_directory(ctx.label.name)
    master = ctx.actions.declare_file(ctx.label.name + ".mdl")
    log = ctx.actions.declare_file(ctx.label.name + ".log")
    args = ctx.actions.args()
    args.add(ctx.file.src)
    args.add(log)
    args.add(master)
    args.add(ctx.file.config)
    if ctx.attr.binary:
        args.add_all(["-binary", "1"])
    if ctx.attr.optimize:
        args.add_all(["-optimize", "1"])
    if ctx.attr.quiet:
        args.add_all(["-quiet", "1"])
    if ctx.attr.threads < 1:
        fail("threads must be 1 or more, not %d" % ctx.attr.threads)
    args.add_all(["-threads", str(ctx.attr.threads)])

    # an action of several threads reserves as many cores of the local scheduler
    requirements = {}
    if ctx.attr.threads > 1:
        requirements["cpu:%d" % ctx.attr.threads] = ""
    ctx.actions.run(
        executable = ctx.executable.tool,
        arguments = [args],
        inputs = [ctx.file.src, ctx.file.config],
        outputs = [tree, master, log],
        execution_requirements = requirements,
        mnemonic = "TrelvoxPrepare",
        progress_message = "Preparing %s" % ctx.label,
    )
    return [
        DefaultInfo(files = depset([tree, master, log])),
        OutputGroupInfo(models = depset([tree]), log = depset([log])),
    ]

trelvox_prepare = rule(
    implementation = _prepare_impl,
    attrs = {
        "src": attr.label(allow_single_file = True, mandatory = True),
        "config": attr.label(allow_single_file = True, mandatory = True),
        "binary": attr.bool(doc = "write the runtime files in the binary encoding (-binary 1)"),
        "optimize": attr.bool(doc = "order the packets for vertex reuse (-optimize 1)"),
        "quiet": attr.bool(default = True, doc = "only errors on standard output (-quiet 1)"),
        "threads": attr.int(
            default = 1,
            doc = "worker threads of the tool (-threads); one, as Bazel runs many actions at once",
        ),
        "tool": attr.label(
            default = "@trelvox_tools//:trelvox-prepare",
            allow_single_file = True,
            executable = True,
            cfg = "exec",
        ),
    },
)
