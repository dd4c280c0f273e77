"""Routing a query to a tool through the model's tool call."""
import json

import pytest

from chat.ask_codebase.assistants import intentswitch as mod
from chat.ask_codebase.assistants.intentswitch import _tool_maker, intentswitch, router_tools
from support.fakellm import Reply, tool_call

PROMPT = (
    "\nYou're an advanced AI coding assistant. Given a user query, try to determine which function"
    " to call to best serve the user.\nDo not ever attempt to directly answer the user query, even"
    " if you have the information. Call search_relevant_code as the default option.\nHere's the"
    " user query:\n{query}\n"
)

EXPECTED_TOOLS = [
    {"type": "function", "function": {
        "name": "get_stagedelta",
        "description": "Get git diff patch between two git refs/commits.\n"
                       "Use \"main\" for ref1 if you're not sure about the base branch.",
        "parameters": {"type": "object", "properties": {
            "ref1": {"type": "string",
                     "description": "The first reference (e.g., old commit hash) involved in the diff."},
            "ref2": {"type": "string",
                     "description": "The second reference (e.g., new commit hash) involved in the diff."},
        }, "required": []}}},
    {"type": "function", "function": {
        "name": "get_directory_structure",
        "description": "Return the directory structure under dir_path as a string",
        "parameters": {"type": "object", "properties": {
            "dir_path": {"type": "string", "description": "The reletive path to the directory."},
        }, "required": ["dir_path"]}}},
    {"type": "function", "function": {
        "name": "search_relevant_code",
        "description": "Search the codebase for relevant code to answer the question",
        "parameters": {"type": "object", "properties": {
            "question": {"type": "string", "description": "The user's question."},
        }, "required": []}}},
]


def test_constants():
    assert mod.ROUTER_MODEL == "gpt-4-1106-preview"
    assert mod.intentswitch_prompt == PROMPT and len(PROMPT) == 294


def test_router_tools_byte_exact_with_key_order():
    assert router_tools == EXPECTED_TOOLS
    assert json.dumps(router_tools) == json.dumps(EXPECTED_TOOLS)


class TestToolMaker:
    def test_name_and_description_only(self):
        tool = _tool_maker("t", "d")
        assert tool == {"type": "function", "function": {
            "name": "t", "description": "d",
            "parameters": {"type": "object", "properties": {}, "required": []}}}

    def test_falsy_inputs_replaced_by_fresh_containers(self):
        empty_props, empty_req = {}, []
        tool = _tool_maker("t", "d", empty_props, empty_req)
        assert tool["function"]["parameters"]["properties"] is not empty_props
        assert tool["function"]["parameters"]["required"] is not empty_req
        a, b = _tool_maker("a", "d"), _tool_maker("b", "d")
        assert a["function"]["parameters"]["properties"] is not b["function"]["parameters"]["properties"]

    def test_given_properties_used_as_they_are(self):
        props, req = {"x": {"type": "string", "description": "X"}}, ["x"]
        tool = _tool_maker(name="t", description="d", parameters=props, required_parameter_names=req)
        assert tool["function"]["parameters"]["properties"] is props
        assert tool["function"]["parameters"]["required"] is req

    @pytest.mark.parametrize("args,name", [
        ((None, "d"), "name"), (("t", 1), "description"), (("t", "d", []), "parameters"),
        (("t", "d", None, ("x",)), "required_parameter_names"),
    ])
    def test_types(self, args, name):
        with pytest.raises(TypeError, match=name):
            _tool_maker(*args)

    @pytest.mark.parametrize("args", [("t",), ("t", "d", None, None, None)])
    def test_argument_count(self, args):
        with pytest.raises(TypeError):
            _tool_maker(*args)


class TestRouting:
    def test_request_shape(self, fake_llm):
        fake_llm.reply(Reply(content="ok"))
        intentswitch("what changed in {x}?")
        (req,) = fake_llm.requests
        assert req["model"] == "gpt-4-1106-preview"
        assert req["temperature"] == 0.1
        assert req["messages"] == [{"role": "user", "content": PROMPT.format(query="what changed in {x}?")}]
        assert req["tools"] == EXPECTED_TOOLS
        assert req["tool_choice"] == "auto"
        assert "response_format" not in req

    @pytest.mark.parametrize("reply", [Reply(content="I think search"), Reply(content=None, tool_calls=[])])
    def test_no_tool_call_defaults_to_code_search(self, fake_llm, reply):
        fake_llm.reply(reply)
        assert intentswitch("where is main?") == ("search_relevant_code", {"question": "where is main?"})

    def test_first_tool_call_wins(self, fake_llm):
        fake_llm.reply(Reply(content="ignored", tool_calls=[
            tool_call("get_directory_structure", {"dir_path": "src"}),
            tool_call("get_stagedelta", {"ref1": "main", "ref2": "dev"})]))
        assert intentswitch("layout of src") == ("get_directory_structure", {"dir_path": "src"})

    @pytest.mark.parametrize("name,arguments,expected", [
        ("get_stagedelta", "{}", {}),
        ("get_stagedelta", '{"ref1": "main", "ref2": "HEAD"}', {"ref1": "main", "ref2": "HEAD"}),
        ("no_such_tool", "[1, 2]", [1, 2]),  # neither name nor arguments are checked
    ])
    def test_tool_call_passed_through(self, fake_llm, name, arguments, expected):
        fake_llm.reply(Reply(tool_calls=[tool_call(name, arguments)]))
        assert intentswitch("q") == (name, expected)

    def test_arguments_not_json(self, fake_llm):
        fake_llm.reply(Reply(tool_calls=[tool_call("get_stagedelta", "{not json")]))
        with pytest.raises(json.JSONDecodeError):
            intentswitch("q")

    def test_service_error_passes(self, fake_llm):
        import openai
        fake_llm.fail(400)
        with pytest.raises(openai.BadRequestError):
            intentswitch("q")

    @pytest.mark.parametrize("args", [(None,), (b"q",), (), ("a", "b")])
    def test_bad_calls_make_no_request(self, fake_llm, args):
        with pytest.raises(TypeError):
            intentswitch(*args)
        assert fake_llm.requests == []
